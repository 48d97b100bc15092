import { useState, type DragEvent } from "react";
import { Brand } from "../brand/Brand";
import { fileKind, type FileKind } from "../viewer/logic";

type Dropped = { name: string; kind: FileKind };

// The web client's first screen while its real screens are being built: the brand, the product
// name, and the kind of a file dropped onto the page as the viewer would see it.
export function App() {
  const [dropped, setDropped] = useState<Dropped[]>([]);
  const onDrop = (event: DragEvent<HTMLElement>) => {
    event.preventDefault();
    const files = Array.from(event.dataTransfer.files, (file) => ({ name: file.name, kind: fileKind(file.name) }));
    setDropped(files);
  };
  return (
    <main className="app-placeholder" onDragOver={(event) => event.preventDefault()} onDrop={onDrop}>
      <Brand image="logo" alt="Tarvik Drive" className="app-placeholder-logo" />
      <h1>تارفيك درايف</h1>
      <p lang="en" dir="ltr">
        Tarvik Drive
      </p>
      {dropped.length > 0 && (
        <ul className="app-placeholder-files">
          {dropped.map((file, index) => (
            <li key={index}>
              <bdi>{file.name}</bdi> — {file.kind}
            </li>
          ))}
        </ul>
      )}
    </main>
  );
}
