// One file's upload over the content-addressed block protocol: chunk it in the worker, ask the
// service which blocks it lacks, send only those to the block gateway, and commit a revision.
import type { DriveApi } from "../api/client";
import { DriveError, expectData, isRecord, member, problemCode, statusErrorKey } from "../api/driveError";
import { newId } from "../api/newId";
import type { Chunker } from "./chunker";
import type { BlockRef } from "./chunkModule";

export type UploadPhase = "hashing" | "uploading" | "committing";
export type UploadProgress = { phase: UploadPhase; sent: number };

/** Commit onto this existing file instead of creating a new one. */
export type UploadTarget = { nodeId: string; baseRevisionId: string | null };

export type ApiUploadPlan = { missing: string[]; gatewayUrl: string; transferToken: string; uploadSessionId: string };

export type UploadFileArguments = {
  api: DriveApi;
  chunker: Chunker;
  namespaceId: string;
  parentId: string;
  file: File;
  signal: AbortSignal;
  onProgress: (progress: UploadProgress) => void;
  target?: UploadTarget | undefined;
  /** The transport of block PUTs; the page's fetch unless a test gives another. */
  fetcher?: typeof fetch;
};

export const MAX_PASSES = 3;
export const BLOCK_ATTEMPTS = 4;
export const COMMIT_ATTEMPTS = 3;
export const BLOCK_TRANSFERS = 4;

/** The service dropped the upload session: the upload starts again at the missing-block query. */
export class RetryUpload extends Error {
  override readonly name = "RetryUpload";
  constructor() {
    super("retry_upload");
  }
}

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("The upload was canceled", "AbortError");
}

function throwIfAborted(signal: AbortSignal): void {
  if (signal.aborted) throw abortError(signal);
}

/** Waits `ms`, ending early with the abort error when the signal aborts. */
export function abortableWait(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) {
      reject(abortError(signal));
      return;
    }
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError(signal));
    };
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

/**
 * Runs `task` over `items`, at most `limit` at once. Fails with the first failure; from then on
 * no worker takes a new item (the ones already running finish), so a failed pass never overlaps
 * the next one with late transfers.
 */
export async function runPool<T>(items: readonly T[], limit: number, task: (item: T) => Promise<void>): Promise<void> {
  let next = 0;
  let failure: { error: unknown } | undefined;
  const worker = async () => {
    while (!failure && next < items.length) {
      const item = items[next++] as T;
      try {
        await task(item);
      } catch (error) {
        failure ??= { error };
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  if (failure) throw failure.error;
}

/** One block to the gateway, with up to four attempts on network failures and 5xx answers. */
export async function putBlock(url: string, token: string, body: Blob, signal: AbortSignal, fetcher: typeof fetch = fetch): Promise<void> {
  for (let attempt = 1; ; attempt += 1) {
    throwIfAborted(signal);
    let response: Response;
    try {
      response = await fetcher(url, {
        method: "PUT",
        headers: { Authorization: "Bearer " + token, "Content-Type": "application/octet-stream" },
        body,
        signal,
      });
    } catch (error) {
      if (signal.aborted) throw abortError(signal);
      if (attempt >= BLOCK_ATTEMPTS) throw new DriveError("errors.network", { status: 0 });
      await abortableWait(500 * 2 ** attempt, signal);
      continue;
    }
    if (response.ok) return;
    if (response.status === 409) throw new RetryUpload();
    if (response.status >= 500 && attempt < BLOCK_ATTEMPTS) {
      await abortableWait(500 * 2 ** attempt, signal);
      continue;
    }
    throw new DriveError(statusErrorKey(response.status), { status: response.status });
  }
}

/** The first BlockRef of each hash, in order of first appearance. */
export function distinctBlocks(blocks: readonly BlockRef[]): BlockRef[] {
  const seen = new Set<string>();
  return blocks.filter((block) => !seen.has(block.hash) && (seen.add(block.hash), true));
}

type CommitArguments = {
  api: DriveApi;
  namespaceId: string;
  parentId: string;
  file: File;
  signal: AbortSignal;
  target?: UploadTarget | undefined;
  uploadSessionId: string;
  size: number;
  contentHash: string;
  blocks: readonly BlockRef[];
};

/** The node the service answers a commit with. */
export type CommittedNode = Record<string, unknown>;

export async function commitRevision(commit: CommitArguments): Promise<CommittedNode> {
  const { api, namespaceId, target, signal } = commit;
  let nodeId = target ? target.nodeId : newId();
  let baseRevisionId = target ? target.baseRevisionId : null;
  for (let attempt = 1; attempt <= COMMIT_ATTEMPTS; attempt += 1) {
    throwIfAborted(signal);
    const answer = await api.POST("/v1/namespaces/{namespaceId}/revisions", {
      params: { path: { namespaceId } },
      body: {
        revisionId: newId(),
        uploadSessionId: commit.uploadSessionId,
        nodeId,
        parentId: commit.parentId,
        name: commit.file.name,
        baseRevisionId,
        size: commit.size,
        contentHash: commit.contentHash,
        mimeType: commit.file.type || "application/octet-stream",
        blocks: commit.blocks.map((block) => block.hash),
      },
      signal,
    });
    const { response } = answer;
    if (response.ok && answer.error === undefined) return (answer.data ?? {}) as CommittedNode;
    const problem = answer.error;
    if (response.status !== 409) {
      throw new DriveError(statusErrorKey(response.status), { status: response.status, problem });
    }
    if (problemCode(problem) === "retry_upload") throw new RetryUpload();
    if (target) throw new DriveError("errors.generic", { status: 409, problem });
    const current = member(problem, "current");
    if (!isRecord(current) || current.kind !== "file" || typeof current.id !== "string") {
      throw new DriveError("errors.nameTaken", { status: 409, problem });
    }
    // The name is held by a file: this content becomes that file's next revision.
    nodeId = current.id;
    const revision = member(current, "revision");
    const revisionId = member(revision, "id");
    baseRevisionId = typeof revisionId === "string" ? revisionId : null;
  }
  throw new DriveError("errors.versionMismatch", { status: 409 });
}

// An answer that does not say where to send what is refused rather than half read.
function checkedPlan(plan: unknown): ApiUploadPlan {
  const missing = member(plan, "missing");
  const texts = ["gatewayUrl", "transferToken", "uploadSessionId"].map((name) => member(plan, name));
  if (!Array.isArray(missing) || texts.some((value) => typeof value !== "string") || !/^https?:\/\//.test(texts[0] as string)) {
    throw new DriveError("errors.generic", { status: 200, problem: plan });
  }
  return plan as ApiUploadPlan;
}

export async function uploadFile(upload: UploadFileArguments): Promise<CommittedNode> {
  const { api, chunker, namespaceId, parentId, file, signal, onProgress, target } = upload;
  const fetcher = upload.fetcher ?? fetch;
  onProgress({ phase: "hashing", sent: 0 });
  const chunked = await chunker.chunk(file);
  throwIfAborted(signal);
  const distinct = distinctBlocks(chunked.blocks);

  for (let pass = 1; ; pass += 1) {
    try {
      const plan = checkedPlan(await expectData<unknown>(
        api.POST("/v1/namespaces/{namespaceId}/blocks/missing", {
          params: { path: { namespaceId } },
          body: {
            blocks: distinct.map(({ hash, size }) => ({ hash, size })),
            targetId: target ? target.nodeId : parentId,
            ...(target ? {} : { name: file.name, size: chunked.size }),
          },
          signal,
        }),
      ));
      const missing = new Set(plan.missing);
      const sending = distinct.filter((block) => missing.has(block.hash));
      // Bytes the service already has count as sent.
      let sent = chunked.size - sending.reduce((sum, block) => sum + block.size, 0);
      onProgress({ phase: "uploading", sent });
      await runPool(sending, BLOCK_TRANSFERS, async (block) => {
        const url = `${plan.gatewayUrl}/v1/blocks/${encodeURIComponent(namespaceId)}/${block.hash}`;
        await putBlock(url, plan.transferToken, file.slice(block.offset, block.offset + block.size), signal, fetcher);
        sent += block.size;
        onProgress({ phase: "uploading", sent });
      });
      onProgress({ phase: "committing", sent: chunked.size });
      return await commitRevision({
        api,
        namespaceId,
        parentId,
        file,
        signal,
        target,
        uploadSessionId: plan.uploadSessionId,
        size: chunked.size,
        contentHash: chunked.contentHash,
        blocks: chunked.blocks,
      });
    } catch (error) {
      if (!(error instanceof RetryUpload)) throw error;
      if (pass >= MAX_PASSES) throw new DriveError("errors.generic", { status: 409 });
    }
  }
}
