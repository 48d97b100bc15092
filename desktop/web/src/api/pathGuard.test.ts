import { describe, expect, test } from "vitest";
import { createTypedClient } from "./client";
import { DriveError, expectData } from "./driveError";

const NS = "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b";
const NODE = "0190a5b2-7c3d-7e4f-9a1b-2c3d4e5f6a7c";

function clientWithTransport() {
  const sent: Request[] = [];
  const api = createTypedClient({
    baseUrl: "https://api.test/",
    fetch: async (request) => {
      sent.push(request);
      return new Response(JSON.stringify({ id: "x" }), { status: 200, headers: { "Content-Type": "application/json" } });
    },
  });
  return { api, sent };
}

describe("path values", () => {
  test.each([
    ["..", NODE],
    [".", NODE],
    ["", NODE],
    [NS, ".."],
    [NS, "not-a-uuid"],
    [NS, `${NODE}/../../v1/me`],
    [`${NS}x`, NODE],
  ])("namespace %j, node %j is refused without sending", async (namespaceId, nodeId) => {
    const { api, sent } = clientWithTransport();
    const call = api.GET("/v1/namespaces/{namespaceId}/nodes/{nodeId}", { params: { path: { namespaceId, nodeId } } });
    const error = await expectData(call).catch((thrown: unknown) => thrown);
    expect(error).toBeInstanceOf(DriveError);
    expect((error as DriveError).key).toBe("errors.notFound");
    expect((error as DriveError).status).toBe(0);
    expect(sent).toHaveLength(0);
  });

  test.each([
    // Placeholders that are not the service's UUIDs only need a real segment.
    ["/v1/links/{slug}", { slug: "7fKq2LmZxA" }, "/v1/links/7fKq2LmZxA", true],
    ["/v1/links/{slug}", { slug: ".." }, "", false],
    ["/v1/links/{slug}", { slug: "a/b" }, "/v1/links/a%2Fb", true],
    ["/v1/me/passkeys/{passkeyId}", { passkeyId: "cred_AbC-09" }, "/v1/me/passkeys/cred_AbC-09", true],
    ["/v1/me/passkeys/{passkeyId}", { passkeyId: "." }, "", false],
  ] as const)("%s with %j", async (path, values, expectedPath, allowed) => {
    const { api, sent } = clientWithTransport();
    // The typed client knows each path's own placeholders; the table mixes them, so it goes
    // through the untyped door.
    const untyped = api as unknown as { GET: (path: string, init: unknown) => Promise<unknown> };
    const outcome = await untyped.GET(path, { params: { path: values } }).then(() => "sent", () => "refused");
    expect(outcome).toBe(allowed ? "sent" : "refused");
    expect(sent.map((request) => new URL(request.url).pathname)).toEqual(allowed ? [expectedPath] : []);
  });

  test("a sound request goes to the base without its trailing slash", async () => {
    const { api, sent } = clientWithTransport();
    await expect(
      expectData(api.GET("/v1/namespaces/{namespaceId}/nodes/{nodeId}", { params: { path: { namespaceId: NS, nodeId: NODE } } })),
    ).resolves.toEqual({ id: "x" });
    expect(sent.map((request) => request.url)).toEqual([`https://api.test/v1/namespaces/${NS}/nodes/${NODE}`]);
  });

  test("a list in the query is sent as the key once per element", async () => {
    const { api, sent } = clientWithTransport();
    await api.GET("/v1/namespaces/{namespaceId}/nodes/{nodeId}/children", {
      params: { path: { namespaceId: NS, nodeId: NODE }, query: { tag: ["a", "b"], limit: 1000 } },
    });
    expect(new URL(sent[0]!.url).search).toBe("?tag=a&tag=b&limit=1000");
  });
});
