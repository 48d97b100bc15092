import { describe, expect, test, vi } from "vitest";
import { createTypedClient } from "../api/client";
import { DriveError } from "../api/driveError";
import type { Chunker } from "./chunker";
import type { UploadFileArguments, UploadProgress } from "./uploadFile";
import { UploadQueue, type UploadItem } from "./uploadQueue";

// Each upload waits until the test settles it; what it was given is kept.
function scriptedUploads() {
  const runs = new Map<string, { upload: UploadFileArguments; resolve(): void; reject(error: unknown): void }>();
  const upload = vi.fn(
    (upload: UploadFileArguments) =>
      new Promise<Record<string, unknown>>((resolve, reject) => {
        const settle = {
          upload,
          resolve: () => resolve({ id: "node" }),
          reject,
        };
        runs.set(upload.file.name, settle);
        upload.signal.addEventListener("abort", () => reject(upload.signal.reason));
      }),
  );
  return { upload, runs };
}

function makeQueue() {
  const { upload, runs } = scriptedUploads();
  const uploaded: UploadItem[] = [];
  const chunker: Chunker = { chunk: vi.fn(), blockHash: vi.fn(), dispose: vi.fn() };
  const queue = new UploadQueue(createTypedClient({ baseUrl: "http://127.0.0.1:8787" }), chunker, (item) => uploaded.push(item), upload);
  const statuses = () => Object.fromEntries(queue.snapshot().map((item) => [item.name, item.status]));
  const item = (name: string) => queue.snapshot().find((entry) => entry.name === name)!;
  const files = (...names: string[]) => names.map((name) => new File([new Uint8Array(10)], name));
  return { queue, runs, upload, uploaded, statuses, item, files };
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("UploadQueue", () => {
  test("runs two files at a time in the order queued; the third waits for a free slot", async () => {
    const { queue, runs, statuses, files, uploaded, item } = makeQueue();
    queue.enqueue(files("a", "b", "c"), "ns", "parent");
    expect(statuses()).toEqual({ a: "hashing", b: "hashing", c: "queued" });
    runs.get("a")?.resolve();
    await settled();
    expect(statuses()).toEqual({ a: "done", b: "hashing", c: "hashing" });
    expect(item("a").sent).toBe(10);
    expect(uploaded.map((entry) => entry.name)).toEqual(["a"]);
    expect(runs.get("c")?.upload).toMatchObject({ namespaceId: "ns", parentId: "parent" });
  });

  test("progress sets the status and the count; each change is a new list", () => {
    const { queue, runs, files, item } = makeQueue();
    const seen: (readonly UploadItem[])[] = [];
    const unsubscribe = queue.subscribe(() => seen.push(queue.snapshot()));
    queue.enqueue(files("a"), "ns", "parent");
    const report = (progress: UploadProgress) => runs.get("a")?.upload.onProgress(progress);
    report({ phase: "uploading", sent: 4 });
    expect(item("a")).toMatchObject({ status: "uploading", sent: 4 });
    report({ phase: "committing", sent: 10 });
    expect(item("a").status).toBe("committing");
    expect(new Set(seen).size).toBe(seen.length);
    unsubscribe();
    report({ phase: "uploading", sent: 5 });
    expect(seen.at(-1)).not.toBe(queue.snapshot());
  });

  test("cancel: a queued item at once, a running one through its signal; retry queues it again", async () => {
    const { queue, runs, statuses, files } = makeQueue();
    queue.enqueue(files("a", "b", "c"), "ns", "parent");
    const c = queue.snapshot()[2]!.id;
    queue.cancel(c);
    expect(statuses().c).toBe("canceled");
    queue.cancel(queue.snapshot()[0]!.id);
    await settled();
    expect(runs.get("a")?.upload.signal.aborted).toBe(true);
    expect(statuses()).toEqual({ a: "canceled", b: "hashing", c: "canceled" });
    queue.retry(c);
    expect(statuses().c).toBe("hashing");
  });

  test.each([
    [
      "a refusal",
      new DriveError("errors.forbidden", { status: 403, problem: { code: "file_type_blocked", extension: "exe" } }),
      "errors.forbidden",
      true,
    ],
    ["a quota answer", new DriveError("errors.quotaExceeded", { status: 507 }), "errors.quotaExceeded", false],
    ["a chunker failure", new Error("drive-core worker failed"), "errors.generic", false],
  ])("%s fails the item with its key; retry clears it and starts over", async (_name, error, key, refused) => {
    const { queue, runs, item, files, upload } = makeQueue();
    queue.enqueue(files("a"), "ns", "parent");
    runs.get("a")?.reject(error);
    await settled();
    expect(item("a")).toMatchObject({ status: "failed", errorKey: key });
    expect(item("a").refusal !== undefined).toBe(refused);
    if (refused) expect(item("a").refusal).toMatchObject({ code: "file_type_blocked", extension: "exe" });
    queue.retry(item("a").id);
    expect(item("a")).toMatchObject({ status: "hashing", sent: 0 });
    expect(item("a")).not.toHaveProperty("errorKey");
    expect(item("a")).not.toHaveProperty("refusal");
    expect(upload).toHaveBeenCalledTimes(2);
  });

  test("a done item cannot be retried; clearFinished keeps only what is not final; dispose aborts", async () => {
    const { queue, runs, files, statuses, upload } = makeQueue();
    queue.enqueue(files("a", "b", "c"), "ns", "parent");
    runs.get("a")?.resolve();
    await settled();
    queue.retry(queue.snapshot()[0]!.id);
    expect(upload).toHaveBeenCalledTimes(3);
    queue.clearFinished();
    expect(statuses()).toEqual({ b: "hashing", c: "hashing" });
    queue.dispose();
    await settled();
    expect(statuses()).toEqual({ b: "canceled", c: "canceled" });
    queue.clearFinished();
    expect(queue.snapshot()).toEqual([]);
  });
});
