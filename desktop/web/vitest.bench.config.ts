import { defineConfig } from "vitest/config";

// The web client's benchmarks (bench/): each compares its subject with a baseline measured in the
// same run and prints the ratio; none of them fails on a figure.
export default defineConfig({
  test: {
    include: [],
    benchmark: { enabled: true, include: ["bench/**/*.bench.ts"] },
    environment: "node",
    fileParallelism: false,
    testTimeout: 300_000,
  },
});
