import { expect, test } from "vitest";
import { fileExtension, fileKind } from "./logic";

test.each([
  ["report.pdf", "pdf", "pdf"],
  ["REPORT.PDF", "pdf", "pdf"],
  ["notes.md", "md", "markdown"],
  ["archive.tar.gz", "gz", "other"],
  [".bashrc", "", "other"],
  [".config.json", "json", "code"],
  ["folder.pdf/readme", "", "other"],
  ["photos/holiday.JPEG", "jpeg", "image"],
  ["trailing.", "", "other"],
  ["no-extension", "", "other"],
  ["قائمة.txt", "txt", "text"],
])("%s has extension %j and kind %s", (name, extension, kind) => {
  expect(fileExtension(name)).toBe(extension);
  expect(fileKind(name)).toBe(kind);
});
