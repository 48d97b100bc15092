// Files come back the way they went up: the revision's block list from the service, each block
// from the gateway, joined in manifest order. Every block is checked against the manifest (its
// length and its BLAKE3, hashed in the chunk worker) before it is kept, so a damaged or swapped
// block fails the download instead of leaving a corrupt file that looks saved.
import type { DriveApi } from "../api/client";
import { submitArchiveForm } from "../api/outside";
import { DriveError, expectData, isRecord, member, statusErrorKey } from "../api/driveError";
import { runPool } from "../upload/uploadFile";

/** What of a chunker a download needs: the hash of one block, off the page's thread. */
export type BlockHasher = { blockHash(block: Blob): Promise<string> };

export type ManifestBlock = { hash: string; size: number };
export type RevisionManifest = { gatewayUrl: string; transferToken: string; blocks: ManifestBlock[] };

export const BLOCK_DOWNLOADS = 4;
// No block of the protocol is larger; a manifest that says otherwise is not believed.
const LARGEST_BLOCK = 4194304;
const HASH = /^[0-9a-f]{64}$/;

export type FetchRevisionArguments = {
  api: DriveApi;
  hasher: BlockHasher;
  namespaceId: string;
  nodeId: string;
  revision: { id: string; mimeType?: string | null | undefined };
  signal?: AbortSignal | undefined;
  /** The transport of block GETs; the page's fetch unless a test gives another. */
  fetcher?: typeof fetch | undefined;
};

function refusedManifest(answer: unknown): never {
  throw new DriveError("errors.generic", { status: 200, problem: answer });
}

// The manifest is the one thing the blocks are checked against, so it is read strictly.
function checkedManifest(answer: unknown): RevisionManifest {
  const gatewayUrl = member(answer, "gatewayUrl");
  const transferToken = member(answer, "transferToken");
  const blocks = member(answer, "blocks");
  if (typeof gatewayUrl !== "string" || !/^https?:\/\//.test(gatewayUrl) || typeof transferToken !== "string" || !Array.isArray(blocks)) {
    refusedManifest(answer);
  }
  const checked = blocks.map((block: unknown) => {
    const hash = member(block, "hash");
    const size = member(block, "size");
    if (typeof hash !== "string" || !HASH.test(hash) || !Number.isSafeInteger(size) || (size as number) < 0 || (size as number) > LARGEST_BLOCK) {
      refusedManifest(answer);
    }
    return { hash, size: size as number };
  });
  return { gatewayUrl: gatewayUrl.replace(/\/+$/, ""), transferToken, blocks: checked };
}

// Reads at most `limit` bytes of a body: a gateway that sends more than the manifest said is
// cut off at once rather than read to its end.
async function boundedBody(response: Response, limit: number): Promise<Uint8Array<ArrayBuffer>[] | null> {
  const parts: Uint8Array<ArrayBuffer>[] = [];
  if (!response.body) return parts;
  const reader = response.body.getReader();
  let length = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return parts;
    length += value.length;
    if (length > limit) {
      await reader.cancel().catch(() => undefined);
      return null;
    }
    parts.push(value as Uint8Array<ArrayBuffer>);
  }
}

async function fetchBlock(url: string, token: string, expected: ManifestBlock, hasher: BlockHasher, signal: AbortSignal | undefined, fetcher: typeof fetch): Promise<Blob> {
  let response: Response;
  let parts: Uint8Array<ArrayBuffer>[] | null;
  try {
    response = await fetcher(url, { headers: { Authorization: "Bearer " + token }, signal: signal ?? null });
    if (!response.ok) {
      await response.body?.cancel().catch(() => undefined);
      throw new DriveError(statusErrorKey(response.status), { status: response.status });
    }
    parts = await boundedBody(response, expected.size);
  } catch (error) {
    if (error instanceof DriveError || signal?.aborted) throw signal?.aborted ? (signal.reason ?? error) : error;
    throw new DriveError("errors.network", { status: 0 });
  }
  const block = new Blob(parts ?? []);
  if (parts === null || block.size !== expected.size) throw new DriveError("errors.generic", { status: response.status });
  if ((await hasher.blockHash(block)) !== expected.hash) throw new DriveError("errors.generic", { status: response.status });
  return block;
}

/** The revision's content as one Blob, every block checked against the manifest. */
export async function fetchRevisionBlob(download: FetchRevisionArguments): Promise<Blob> {
  const { api, hasher, namespaceId, nodeId, revision, signal } = download;
  const fetcher = download.fetcher ?? fetch;
  const manifest = checkedManifest(
    await expectData<unknown>(
      api.GET("/v1/namespaces/{namespaceId}/revisions/{revisionId}/manifest", {
        params: { path: { namespaceId, revisionId: revision.id }, query: { nodeId } },
        ...(signal ? { signal } : {}),
      }),
    ),
  );
  const parts: Blob[] = new Array<Blob>(manifest.blocks.length);
  const positions = manifest.blocks.map((block, index) => ({ block, index }));
  await runPool(positions, BLOCK_DOWNLOADS, async ({ block, index }) => {
    const url = `${manifest.gatewayUrl}/v1/blocks/${encodeURIComponent(namespaceId)}/${block.hash}`;
    parts[index] = await fetchBlock(url, manifest.transferToken, block, hasher, signal, fetcher);
  });
  return new Blob(parts, { type: revision.mimeType || "application/octet-stream" });
}

/** Hands a Blob to the browser's download under `name`. */
export function saveBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.style.display = "none";
  document.body.append(link);
  link.click();
  link.remove();
  // The download has taken the bytes long before; the URL only has to outlive the click.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

export type DownloadFileArguments = {
  api: DriveApi;
  hasher: BlockHasher;
  namespaceId: string;
  node: { id: string; name: string; revision?: { id: string; mimeType?: string | null } | null | undefined };
  signal?: AbortSignal | undefined;
  fetcher?: typeof fetch | undefined;
};

export async function downloadFile({ api, hasher, namespaceId, node, signal, fetcher }: DownloadFileArguments): Promise<void> {
  if (!node.revision) throw new DriveError("errors.notFound", { status: 404 });
  const blob = await fetchRevisionBlob({ api, hasher, namespaceId, nodeId: node.id, revision: node.revision, signal, fetcher });
  saveBlob(blob, node.name);
  // Recent items are a convenience: a failure here must not spoil the download.
  api.POST("/v1/namespaces/{namespaceId}/nodes/{nodeId}/opened", { params: { path: { namespaceId, nodeId: node.id } } }).catch(() => undefined);
}

export const ARCHIVE_FRAME_NAME = "drive-archive-download";

/**
 * Submits a hidden POST form carrying the archive's token into a hidden frame, so the browser
 * downloads the ZIP as it streams and the token never appears in an address.
 */
export function postArchiveForm(url: string, token: string): void {
  // The address comes from the service; only a web address may become a form's target.
  if (!/^https?:\/\//i.test(url)) throw new DriveError("errors.generic", { status: 200 });
  let frame = document.querySelector<HTMLIFrameElement>(`iframe[name="${ARCHIVE_FRAME_NAME}"]`);
  if (!frame) {
    frame = document.createElement("iframe");
    frame.name = ARCHIVE_FRAME_NAME;
    frame.hidden = true;
    document.body.append(frame);
  }
  submitArchiveForm(url, token, document, ARCHIVE_FRAME_NAME);
}

export type DownloadArchiveArguments = {
  api: DriveApi;
  namespaceId: string;
  nodeIds: readonly string[];
  name?: string | undefined;
  signal?: AbortSignal | undefined;
};

/** Prepares a ZIP of the items and starts its download; the number of infected files left out. */
export async function downloadArchive({ api, namespaceId, nodeIds, name, signal }: DownloadArchiveArguments): Promise<number> {
  const trimmed = name?.trim() ?? "";
  const answer = await expectData<unknown>(
    api.POST("/v1/namespaces/{namespaceId}/archives", {
      params: { path: { namespaceId } },
      body: { nodeIds: [...nodeIds], ...(trimmed ? { name: trimmed } : {}) },
      ...(signal ? { signal } : {}),
    }),
  );
  const url = member(answer, "url");
  const token = member(answer, "token");
  if (typeof url !== "string" || typeof token !== "string") throw new DriveError("errors.generic", { status: 200, problem: answer });
  postArchiveForm(url, token);
  const skipped = isRecord(answer) ? answer.infectedSkipped : undefined;
  return typeof skipped === "number" && Number.isSafeInteger(skipped) && skipped > 0 ? skipped : 0;
}
