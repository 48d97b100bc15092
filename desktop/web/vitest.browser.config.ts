import { defineConfig } from "vitest/config";

// The browser tests (browser/): Chromium through the browser-test harness, with the program's
// built files and binaries (see browser/harness.ts). One file at a time: each starts a browser,
// a harness, the headless program and a devservice.
export default defineConfig({
  test: {
    include: ["browser/**/*.browser.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
