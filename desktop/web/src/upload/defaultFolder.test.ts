import { describe, expect, test } from "vitest";
import { createTypedClient } from "../api/client";
import { uploadToDefaultFolder } from "./defaultFolder";

const ORG = "0190a5b2-0000-7000-8000-0000000000a1";
const NS = "0190a5b2-0000-7000-8000-000000000001";
const NODE = "0190a5b2-0000-7000-8000-000000000002";

describe("uploadToDefaultFolder", () => {
  test("asks afresh every time and sends the files to the answer's target, trashed or not", async () => {
    const answers = [
      { target: { namespaceId: NS, nodeId: NODE, driveKind: "personal", name: "Inbox" } },
      { target: { namespaceId: NS, nodeId: NS, driveKind: "personal" }, status: "trashed", folder: { name: "Inbox" } },
    ];
    const asked: RequestCache[] = [];
    const api = createTypedClient({
      baseUrl: "https://api.test",
      fetch: async (request) => {
        expect(new URL(request.url).pathname).toBe(`/v1/organizations/${ORG}/upload-folder`);
        asked.push(request.cache);
        return new Response(JSON.stringify(answers.shift()), { status: 200, headers: { "content-type": "application/json" } });
      },
    });
    const queued: unknown[] = [];
    const active: unknown[] = [];
    const files = [new File(["x"], "a.txt")];
    for (let round = 0; round < 2; round += 1) {
      await uploadToDefaultFolder({
        api,
        organizationId: ORG,
        files,
        enqueue: (given, namespaceId, parentId) => queued.push([given.length, namespaceId, parentId]),
        setActiveFolder: (folder) => active.push(folder.status ?? "fine"),
      });
    }
    expect(asked).toEqual(["no-store", "no-store"]);
    expect(queued).toEqual([[1, NS, NODE], [1, NS, NS]]);
    expect(active).toEqual(["fine", "trashed"]);
  });

  test("an answer without a target queues nothing", async () => {
    const api = createTypedClient({
      baseUrl: "https://api.test",
      fetch: async () => new Response(JSON.stringify({ status: "unavailable" }), { status: 200, headers: { "content-type": "application/json" } }),
    });
    const queued: unknown[] = [];
    await expect(
      uploadToDefaultFolder({ api, organizationId: ORG, files: [], enqueue: () => queued.push(1), setActiveFolder: () => undefined }),
    ).rejects.toMatchObject({ key: "errors.generic" });
    expect(queued).toEqual([]);
  });
});
