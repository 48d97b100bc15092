// Modules of the web client built on their own and served from a loopback origin, for browser
// tests that run one part of the client under the window's security policy without the program.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { build } from "vite";
import { startHarness } from "./harness";

const web = join(import.meta.dirname, "..");

export const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".wasm": "application/wasm",
};

// The security policy the window's entry page is served with.
export async function windowPolicy(): Promise<string> {
  const harness = await startHarness({ program: false });
  try {
    return (await fetch(harness.url + "/")).headers.get("content-security-policy") ?? "";
  } finally {
    await harness.close();
  }
}

export interface BuiltEntries {
  folder: string;
  // Each entry's module file in the folder's "assets", by its input name.
  entries: Record<string, string>;
  remove(): void;
}

// Builds `inputs` (entry name → source file) with the client's own Vite settings into a fresh
// folder.
export async function buildEntries(prefix: string, inputs: Record<string, string>): Promise<BuiltEntries> {
  const folder = mkdtempSync(join(tmpdir(), `drive-${prefix}-`));
  await build({
    configFile: join(web, "vite.config.ts"),
    root: web,
    logLevel: "warn",
    build: {
      outDir: folder,
      emptyOutDir: true,
      rolldownOptions: {
        input: Object.fromEntries(Object.entries(inputs).map(([name, source]) => [name, join(web, source)])),
        preserveEntrySignatures: "exports-only",
      },
    },
  });
  const built = readdirSync(join(folder, "assets"));
  const entries: Record<string, string> = {};
  for (const name of Object.keys(inputs)) {
    const file = built.find((candidate) => candidate.startsWith(`${name}-`) && candidate.endsWith(".js"));
    if (!file) throw new Error(`no built module for ${name}`);
    entries[name] = file;
  }
  return { folder, entries, remove: () => rmSync(folder, { recursive: true, force: true }) };
}

export interface ServedFolder {
  server: Server;
  origin: string;
  close(): Promise<void>;
}

// Serves `folder` on a loopback port with `headers` on every answer. `answer` takes a path first
// and says whether it answered; a path outside the folder is not found.
export async function serveFolder(
  folder: string,
  headers: Record<string, string>,
  answer: (path: string, response: ServerResponse) => boolean = () => false,
): Promise<ServedFolder> {
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://localhost").pathname;
    if (answer(path, response)) return;
    const file = normalize(join(folder, path));
    try {
      if (!file.startsWith(folder + "/")) throw new Error("outside");
      const body = readFileSync(file);
      response.writeHead(200, { ...headers, "content-type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404, headers);
      response.end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    server,
    origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}
