// node --experimental-strip-types chunk_module_runner.mjs GLUE MODULE FILE: chunks FILE with the
// web client's chunk module through its own host glue, reading the file synchronously in the
// slices the worker asks for, and prints {"seconds", "contentHash", "blocks"} (compiling the
// module is not timed: the worker does it once).
import { closeSync, fstatSync, openSync, readFileSync, readSync } from "node:fs";

const [glue, modulePath, file] = process.argv.slice(2);
const { instantiateChunkModule } = await import(glue);
const module = await WebAssembly.compile(readFileSync(modulePath));
const fd = openSync(file, "r");
const source = {
  size: fstatSync(fd).size,
  read(start, end) {
    const bytes = new Uint8Array(end - start);
    let done = 0;
    while (done < bytes.length) {
      const count = readSync(fd, bytes, done, bytes.length - done, start + done);
      if (count === 0) break;
      done += count;
    }
    return bytes.buffer.slice(0, done);
  },
};
const start = performance.now();
const result = instantiateChunkModule(module).chunkSource(source);
const seconds = (performance.now() - start) / 1000;
closeSync(fd);
console.log(JSON.stringify({ seconds, contentHash: result.contentHash, blocks: result.blocks.length }));
