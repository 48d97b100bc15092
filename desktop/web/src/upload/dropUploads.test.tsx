// @vitest-environment jsdom
// Files handed to the program reach the default upload folder through the queue, once an
// organization is current.
import { QueryClientProvider } from "@tanstack/react-query";
import { renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { ApiProvider } from "../api/apiContext";
import { createTypedClient } from "../api/client";
import { createQueryClient } from "../api/queryClient";
import { installHostDouble, settle, type HostDouble } from "../platform/testing/hostDouble";
import type { Chunker } from "./chunker";
import { useDropUploads } from "./defaultFolder";
import { UploadsProvider, useActiveUploadFolder, useUploads } from "./uploads";

const ORG = "0190a5b2-0000-7000-8000-0000000000a1";
const NS = "0190a5b2-0000-7000-8000-000000000001";
const FOLDER = "0190a5b2-0000-7000-8000-000000000002";

let host: HostDouble;
beforeEach(() => {
  host = installHostDouble();
});
afterEach(() => host.remove());

const chunker: Chunker = {
  chunk: async (file) => ({ contentHash: "e".repeat(64), size: file.size, blocks: [] }),
  blockHash: async () => "e".repeat(64),
  dispose: () => undefined,
};

function setup() {
  const asked: string[] = [];
  const api = createTypedClient({
    baseUrl: "https://api.test",
    fetch: async (request) => {
      const path = new URL(request.url).pathname;
      asked.push(`${request.method} ${path}`);
      const body = path.endsWith("/upload-folder")
        ? { target: { namespaceId: NS, nodeId: FOLDER, driveKind: "personal", name: "Inbox" } }
        : path.endsWith("/blocks/missing")
          ? { missing: [], gatewayUrl: "https://gateway.test", transferToken: "t", uploadSessionId: "s" }
          : { id: "node", kind: "file" };
      return new Response(JSON.stringify(body), { status: 200, headers: { "content-type": "application/json" } });
    },
  });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={createQueryClient()}>
      <ApiProvider api={api}>
        <UploadsProvider chunker={chunker}>{children}</UploadsProvider>
      </ApiProvider>
    </QueryClientProvider>
  );
  return { asked, wrapper };
}

describe("useDropUploads", () => {
  test("waits for an organization, then sends each dropped batch to the default folder", async () => {
    host.answer("drops_take", { value: [{ id: "d1", name: "scan.pdf", size: 3 }] });
    host.answer("drop_read", { value: new Uint8Array([1, 2, 3]) });
    const { asked, wrapper } = setup();
    const { result, rerender } = renderHook(
      ({ organization }: { organization: string | undefined }) => {
        useDropUploads(organization);
        return { uploads: useUploads(), folder: useActiveUploadFolder().folder };
      },
      { wrapper, initialProps: { organization: undefined as string | undefined } },
    );
    await settle();
    expect(host.calls).toEqual([]);
    rerender({ organization: ORG });
    await waitFor(() => expect(result.current.uploads.items.map((item) => [item.name, item.status, item.parentId])).toEqual([["scan.pdf", "done", FOLDER]]));
    expect(result.current.folder?.target.name).toBe("Inbox");
    host.answer("drops_take", { value: [{ id: "d2", name: "second.txt", size: 3 }] });
    host.emit("app://dropped");
    await waitFor(() => expect(result.current.uploads.items).toHaveLength(2));
    // The folder was asked for afresh for each batch.
    expect(asked.filter((call) => call.endsWith("/upload-folder"))).toEqual([
      `GET /v1/organizations/${ORG}/upload-folder`,
      `GET /v1/organizations/${ORG}/upload-folder`,
    ]);
  });
});
