// @vitest-environment jsdom
// Files handed over before an organization is current wait for it, then go to its default folder.
import { QueryClientProvider } from "@tanstack/react-query";
import { render, waitFor } from "@testing-library/react";
import { beforeAll, describe, expect, test } from "vitest";
import { ApiProvider } from "../api/apiContext";
import { createTypedClient } from "../api/client";
import { createQueryClient } from "../api/queryClient";
import { fileKeys, organizationKeys } from "../api/queryKeys";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { initLocalization } from "../i18n/localization";
import type { Chunker } from "../upload/chunker";
import { UploadsProvider } from "../upload/uploads";
import { RealtimeOverlay, startShellUpload } from "./shellParts";

const ORG = "0190a5b2-0000-7000-8000-0000000000a1";
const NS = "0190a5b2-0000-7000-8000-000000000001";

beforeAll(async () => {
  await initLocalization("en");
});

describe("startShellUpload", () => {
  test("holds files until the overlay knows the organization, then uploads them", async () => {
    const asked: string[] = [];
    const api = createTypedClient({
      baseUrl: "https://api.test",
      fetch: async (request) => {
        const path = new URL(request.url).pathname;
        asked.push(path);
        const body = path.endsWith("/upload-folder")
          ? { target: { namespaceId: NS, nodeId: NS, driveKind: "personal" } }
          : path.endsWith("/blocks/missing")
            ? { missing: [], gatewayUrl: "https://gateway.test", transferToken: "t", uploadSessionId: "s" }
            : { id: "node", kind: "file" };
        return new Response(JSON.stringify(body), { status: 200, headers: { "content-type": "application/json" } });
      },
    });
    const chunker: Chunker = {
      chunk: async (file) => ({ contentHash: "e".repeat(64), size: file.size, blocks: [] }),
      blockHash: async () => "e".repeat(64),
      dispose: () => undefined,
    };
    const queryClient = createQueryClient();
    // The organization and its drives are known (no requests for them); no drive has a cursor yet,
    // so no change wait runs.
    queryClient.setQueryData(organizationKeys.all(), [{ id: ORG, name: "Acme", role: "owner" }]);
    queryClient.setQueryData(fileKeys.namespaces(), [{ id: NS, organizationId: ORG, kind: "personal", name: "Rana", role: "owner" }]);
    startShellUpload([new File([], "early.txt")]);
    const { container, unmount } = render(
      <QueryClientProvider client={queryClient}>
        <ApiProvider api={api}>
          <LocaleProvider storage={undefined}>
            <UploadsProvider chunker={chunker}>
              <RealtimeOverlay />
            </UploadsProvider>
          </LocaleProvider>
        </ApiProvider>
      </QueryClientProvider>,
    );
    await waitFor(() => expect(container.querySelector('[data-status="done"]')).not.toBeNull());
    expect(asked).toContain(`/v1/organizations/${ORG}/upload-folder`);
    expect(asked.some((path) => path.endsWith("/changes/wait"))).toBe(false);
    unmount();
  });
});
