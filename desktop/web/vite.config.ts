import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

const here = fileURLToPath(new URL(".", import.meta.url));

// The PDF renderer finds its character maps, standard fonts, decoders and colour profile under
// four base folders of one folder of our origin. They are copied whole from the pdfjs-dist
// release the build uses, so the renderer and its resources can never come from two releases.
export const pdfResourceFolders = ["cmaps", "standard_fonts", "wasm", "iccs"] as const;
export const pdfResourceBase = "pdfjs";

// The chunk module (the core's chunker compiled to WebAssembly) is built by core-wasm/build before
// the web client; scripts/web names where.
export const coreWasmPath =
  process.env.DRIVE_CORE_WASM || join(here, "..", "..", "build", "core-wasm", "drive-core.wasm");

function pdfResources(): Plugin {
  const release = join(here, "node_modules", "pdfjs-dist");
  return {
    name: "drive-pdf-resources",
    apply: "build",
    generateBundle() {
      for (const folder of pdfResourceFolders) {
        for (const name of readdirSync(join(release, folder)).sort()) {
          this.emitFile({
            type: "asset",
            fileName: `${pdfResourceBase}/${folder}/${name}`,
            source: readFileSync(join(release, folder, name)),
          });
        }
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), pdfResources()],
  resolve: {
    alias: [{ find: /^drive-core-wasm(?=\?|$)/, replacement: coreWasmPath }],
  },
  // The service hosts (DRIVE_WEB_API_URL and its neighbours) reach the page as build settings.
  envPrefix: ["VITE_", "DRIVE_WEB_"],
  build: {
    // The window is WebKitGTK 2.50 and the browser tests run Chromium 156.
    target: ["chrome156", "safari26"],
    // Both engines know module preloads; the polyfill would only add a script to the page.
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    emptyOutDir: true,
    rolldownOptions: {
      output: {
        codeSplitting: {
          groups: [
            // The bundler's module runtime, imported by every other module.
            { name: "rolldown-runtime", test: /^\0rolldown[\\/]runtime/, priority: 3 },
            // The user-interface runtime, shared by the main module and the lazily loaded views.
            {
              name: "preload-helper",
              test: /node_modules[\\/](react|react-dom|scheduler)[\\/]|vite[\\/]preload-helper/,
              priority: 2,
            },
            // The file viewer's shared logic, imported by the main module and the viewers.
            { name: "logic", test: /src[\\/]viewer[\\/]logic\.ts$/, priority: 1 },
          ],
        },
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tools/**/*.test.ts"],
    environment: "node",
  },
});
