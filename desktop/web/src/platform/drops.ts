import { invokeCommand, isDesktopHost, type Unsubscribe } from "./host";
import { subscribeNative } from "./subscription";
import type { DropItem } from "./records";

// Files handed to the program on its command line or by a second launch wait on the native side
// until the page takes them. Each is read once; one that cannot be read is left out quietly,
// and the rest keep their order.
export async function takeDroppedFiles(): Promise<File[]> {
  const items = await invokeCommand<unknown>("drops_take");
  if (!Array.isArray(items)) return [];
  const files: File[] = [];
  for (const item of items as Partial<DropItem>[]) {
    if (typeof item?.id !== "string" || typeof item.name !== "string") continue;
    try {
      const bytes = await invokeCommand<ArrayBuffer | Uint8Array<ArrayBuffer>>("drop_read", { id: item.id });
      files.push(new File([bytes], item.name));
    } catch {
      // Skipped: the native side has already forgotten the id.
    }
  }
  return files;
}

// Takes the waiting files now and after every `app://dropped`, and hands each non-empty batch to
// `startUpload` while the watcher lives. A failed take is abandoned; the next event tries again.
export function watchDrops(startUpload: (files: File[]) => void): Unsubscribe {
  if (!isDesktopHost()) return () => undefined;
  let active = true;
  const take = () => {
    takeDroppedFiles().then(
      (files) => {
        if (active && files.length > 0) startUpload(files);
      },
      () => undefined,
    );
  };
  const stopListening = subscribeNative("app://dropped", take);
  take();
  return () => {
    active = false;
    stopListening();
  };
}
