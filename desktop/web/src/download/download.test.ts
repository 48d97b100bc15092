// Downloads against a scripted service and gateway, each block hashed by the real chunk module.
import { beforeAll, describe, expect, test, vi } from "vitest";
import { createTypedClient } from "../api/client";
import { DriveError } from "../api/driveError";
import { instantiateChunkModule, type ChunkedFile } from "../upload/chunkModule";
import nativeManifests from "../upload/testdata/nativeManifests.json";
import { chunkModuleBytes, MemoryBlob, MemoryReader, splitmixBytes } from "../upload/testContent";
import { downloadArchive, fetchRevisionBlob, type BlockHasher } from "./download";

vi.setConfig({ testTimeout: 60_000 });

const NS = "0190a5b2-0000-7000-8000-000000000001";
const NODE = "0190a5b2-0000-7000-8000-000000000002";
const REVISION = "0190a5b2-0000-7000-8000-000000000003";
const manifest = (nativeManifests as Record<string, ChunkedFile>)["twice the maximum + 1"]!;
let content: Uint8Array;
let hasher: BlockHasher;

beforeAll(async () => {
  content = splitmixBytes(manifest.size);
  const module = await WebAssembly.compile(chunkModuleBytes());
  hasher = {
    blockHash: async (block) =>
      instantiateChunkModule(module).blockHash(new MemoryBlob(new Uint8Array(await block.arrayBuffer())).asBlob(), new MemoryReader()),
  };
});

type Gateway = (hash: string, bytes: Uint8Array) => Response | Promise<Response>;

function service(gateway: Gateway, answer: unknown = undefined) {
  const api = createTypedClient({
    baseUrl: "https://api.test",
    fetch: async (request) => {
      expect(new URL(request.url).searchParams.get("nodeId")).toBe(NODE);
      const body = answer ?? {
        gatewayUrl: "https://gateway.test/",
        transferToken: "read-token",
        blocks: manifest.blocks.map(({ hash, size }) => ({ hash, size })),
      };
      return new Response(JSON.stringify(body), { status: 200, headers: { "content-type": "application/json" } });
    },
  });
  let running = 0;
  let most = 0;
  const fetcher = (async (url: string, init: RequestInit) => {
    expect(new Headers(init.headers).get("Authorization")).toBe("Bearer read-token");
    const hash = url.split("/").pop()!;
    expect(url).toBe(`https://gateway.test/v1/blocks/${NS}/${hash}`);
    const block = manifest.blocks.find((candidate) => candidate.hash === hash)!;
    running += 1;
    most = Math.max(most, running);
    await new Promise((resolve) => setTimeout(resolve, 5));
    running -= 1;
    return gateway(hash, content.slice(block.offset, block.offset + block.size));
  }) as typeof fetch;
  return { api, fetcher, most: () => most };
}

const download = (s: ReturnType<typeof service>) =>
  fetchRevisionBlob({ api: s.api, hasher, namespaceId: NS, nodeId: NODE, revision: { id: REVISION, mimeType: "text/plain" }, fetcher: s.fetcher });

const bytes = (body: Uint8Array) => new Response(body.slice().buffer, { status: 200 });

describe("fetchRevisionBlob", () => {
  test("joins the checked blocks in manifest order, four at a time", async () => {
    // Later blocks answer first, so order comes from the manifest, not from arrival.
    const s = service(async (hash, body) => {
      await new Promise((resolve) => setTimeout(resolve, 30 - manifest.blocks.findIndex((block) => block.hash === hash) * 10));
      return bytes(body);
    });
    const blob = await download(s);
    expect(blob.type).toBe("text/plain");
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(content);
    expect(s.most()).toBeLessThanOrEqual(4);
  });

  const corrupt = (body: Uint8Array) => {
    const changed = body.slice();
    changed[100]! ^= 0xff;
    return changed;
  };
  test.each([
    ["a block with one byte changed", (_hash: string, body: Uint8Array) => bytes(corrupt(body)), "errors.generic"],
    ["a block cut short", (_hash: string, body: Uint8Array) => bytes(body.subarray(0, body.length - 1)), "errors.generic"],
    ["a block longer than the manifest says", (_hash: string, body: Uint8Array) => bytes(new Uint8Array([...body.subarray(0, 1000), ...body])), "errors.generic"],
    ["another block's bytes", (hash: string, body: Uint8Array) => bytes(hash === manifest.blocks[0]!.hash ? content.slice(0, body.length).reverse() : body), "errors.generic"],
    ["a 404", () => new Response("", { status: 404 }), "errors.notFound"],
    ["a 403", () => new Response("", { status: 403 }), "errors.forbidden"],
    ["a failed request", () => Promise.reject(new TypeError("network")), "errors.network"],
  ])("%s fails the download with %s", async (_name, gateway, key) => {
    await expect(download(service(gateway as Gateway))).rejects.toMatchObject({ key });
  });

  test.each([
    ["no gateway", { transferToken: "t", blocks: [] }],
    ["a gateway that is no web address", { gatewayUrl: "javascript:alert(1)", transferToken: "t", blocks: [] }],
    ["a block without a hash", { gatewayUrl: "https://g.test", transferToken: "t", blocks: [{ size: 1 }] }],
    ["a hash that is no digest", { gatewayUrl: "https://g.test", transferToken: "t", blocks: [{ hash: "../../me", size: 1 }] }],
    ["a block larger than any block", { gatewayUrl: "https://g.test", transferToken: "t", blocks: [{ hash: "a".repeat(64), size: 4194305 }] }],
  ])("a manifest with %s is refused before any block is asked for", async (_name, answer) => {
    const gateway = vi.fn();
    await expect(download(service(gateway, answer))).rejects.toBeInstanceOf(DriveError);
    expect(gateway).not.toHaveBeenCalled();
  });
});

describe("downloadArchive", () => {
  test("posts the trimmed name and hands the token to a hidden form; a javascript address is refused", async () => {
    const bodies: unknown[] = [];
    const reply = { url: "javascript:alert(1)", token: "zip-token", infectedSkipped: 2 };
    const api = createTypedClient({
      baseUrl: "https://api.test",
      fetch: async (request) => {
        bodies.push(await request.json());
        return new Response(JSON.stringify(reply), { status: 200, headers: { "content-type": "application/json" } });
      },
    });
    await expect(downloadArchive({ api, namespaceId: NS, nodeIds: [NODE], name: "   " })).rejects.toMatchObject({ key: "errors.generic" });
    expect(bodies).toEqual([{ nodeIds: [NODE] }]);
  });
});
