// @vitest-environment jsdom
import { QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, test, vi } from "vitest";
import { ApiProvider } from "../api/apiContext";
import { createTypedClient } from "../api/client";
import { createQueryClient } from "../api/queryClient";
import type { Chunker } from "./chunker";
import { UploadsProvider, useUploads } from "./uploads";

const NS = "0190a5b2-0000-7000-8000-000000000001";
const PARENT = "0190a5b2-0000-7000-8000-000000000002";

// A service that knows every block and commits every file; the chunker answers at once.
function setup(chunker: Chunker | null) {
  const api = createTypedClient({
    baseUrl: "https://api.test",
    fetch: async (request) => {
      const body = request.url.endsWith("/blocks/missing")
        ? { missing: [], gatewayUrl: "https://gateway.test", transferToken: "t", uploadSessionId: "s" }
        : { id: "node", kind: "file" };
      return new Response(JSON.stringify(body), { status: 200, headers: { "content-type": "application/json" } });
    },
  });
  const queryClient = createQueryClient();
  const invalidated: unknown[] = [];
  vi.spyOn(queryClient, "invalidateQueries").mockImplementation(async (filters) => {
    invalidated.push(filters?.queryKey);
  });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={queryClient}>
      <ApiProvider api={api}>
        <UploadsProvider chunker={chunker}>{children}</UploadsProvider>
      </ApiProvider>
    </QueryClientProvider>
  );
  return { wrapper, invalidated };
}

const chunker: Chunker = {
  chunk: async (file) => ({ contentHash: "e".repeat(64), size: file.size, blocks: [] }),
  blockHash: async () => "e".repeat(64),
  dispose: () => undefined,
};

describe("useUploads", () => {
  test("without a chunker: unsupported, an empty list, operations that do nothing", () => {
    const { wrapper } = setup(null);
    const { result } = renderHook(() => useUploads(), { wrapper });
    expect(result.current.supported).toBe(false);
    act(() => result.current.enqueue([new File([], "a.txt")], NS, PARENT));
    expect(result.current.items).toEqual([]);
  });

  test("a file reaches done and the folder's listings and the summaries are invalidated", async () => {
    const { wrapper, invalidated } = setup(chunker);
    const { result } = renderHook(() => useUploads(), { wrapper });
    expect(result.current.supported).toBe(true);
    act(() => result.current.enqueue([new File([], "a.txt")], NS, PARENT));
    expect(result.current.items.map((item) => item.name)).toEqual(["a.txt"]);
    await waitFor(() => expect(result.current.items[0]?.status).toBe("done"));
    expect(invalidated).toEqual([["children", NS, PARENT], ["namespaces"], ["home"], ["people"], ["organizations"]]);
    act(() => result.current.clearFinished());
    expect(result.current.items).toEqual([]);
  });
});
