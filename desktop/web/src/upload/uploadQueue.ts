// The page's upload queue: files wait in order and run two at a time; every change replaces the
// list, so the UI can subscribe to it as an external store.
import type { DriveApi } from "../api/client";
import { isDriveError } from "../api/driveError";
import { newId } from "../api/newId";
import { fileTypeRefusalFrom, type FileTypeRefusal } from "../api/problemReaders";
import type { Chunker } from "./chunker";
import { uploadFile } from "./uploadFile";

export type UploadStatus = "queued" | "hashing" | "uploading" | "committing" | "done" | "failed" | "canceled";

export type UploadItem = {
  readonly id: string;
  readonly name: string;
  readonly size: number;
  readonly sent: number;
  readonly status: UploadStatus;
  readonly namespaceId: string;
  readonly parentId: string;
  readonly errorKey?: string;
  readonly refusal?: FileTypeRefusal;
};

export const FINAL_STATUSES: ReadonlySet<UploadStatus> = new Set(["done", "failed", "canceled"]);
export const isFinal = (item: UploadItem) => FINAL_STATUSES.has(item.status);

/** How many files upload at once. */
export const PARALLEL_FILES = 2;

const noItems: readonly UploadItem[] = [];

export class UploadQueue {
  private items: readonly UploadItem[] = noItems;
  private readonly files = new Map<string, File>();
  private readonly controllers = new Map<string, AbortController>();
  private readonly listeners = new Set<() => void>();
  private active = 0;

  constructor(
    private readonly api: DriveApi,
    private readonly chunker: Chunker,
    private readonly onUploaded: (item: UploadItem) => void,
    private readonly upload: typeof uploadFile = uploadFile,
  ) {}

  readonly snapshot = (): readonly UploadItem[] => this.items;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  enqueue(files: readonly File[], namespaceId: string, parentId: string): void {
    const added = files.map((file): UploadItem => {
      const id = newId();
      this.files.set(id, file);
      return { id, name: file.name, size: file.size, sent: 0, status: "queued", namespaceId, parentId };
    });
    if (added.length === 0) return;
    this.publish([...this.items, ...added]);
    this.pump();
  }

  cancel(id: string): void {
    const item = this.find(id);
    if (!item) return;
    if (item.status === "queued") {
      this.replace(id, { status: "canceled" });
      return;
    }
    this.controllers.get(id)?.abort();
  }

  retry(id: string): void {
    const item = this.find(id);
    if (!item || (item.status !== "failed" && item.status !== "canceled")) return;
    const { errorKey: _errorKey, refusal: _refusal, ...rest } = item;
    this.publishItem({ ...rest, status: "queued", sent: 0 });
    this.pump();
  }

  clearFinished(): void {
    const kept = this.items.filter((item) => !isFinal(item));
    const listed = new Set(kept.map((item) => item.id));
    for (const id of [...this.files.keys()]) if (!listed.has(id)) this.files.delete(id);
    if (kept.length !== this.items.length) this.publish(kept);
  }

  dispose(): void {
    for (const controller of this.controllers.values()) controller.abort();
  }

  private find(id: string): UploadItem | undefined {
    return this.items.find((item) => item.id === id);
  }

  private publish(items: readonly UploadItem[]): void {
    this.items = items;
    for (const listener of [...this.listeners]) listener();
  }

  private publishItem(next: UploadItem): void {
    this.publish(this.items.map((item) => (item.id === next.id ? next : item)));
  }

  private replace(id: string, change: Partial<UploadItem>): UploadItem | undefined {
    const item = this.find(id);
    if (!item) return undefined;
    const next = { ...item, ...change };
    this.publishItem(next);
    return next;
  }

  private pump(): void {
    while (this.active < PARALLEL_FILES) {
      const item = this.items.find((candidate) => candidate.status === "queued" && this.files.has(candidate.id));
      if (!item) return;
      this.active += 1;
      void this.run(item).finally(() => {
        this.active -= 1;
        this.pump();
      });
    }
  }

  private async run(item: UploadItem): Promise<void> {
    const file = this.files.get(item.id);
    if (!file) return;
    const controller = new AbortController();
    this.controllers.set(item.id, controller);
    this.replace(item.id, { status: "hashing" });
    try {
      await this.upload({
        api: this.api,
        chunker: this.chunker,
        namespaceId: item.namespaceId,
        parentId: item.parentId,
        file,
        signal: controller.signal,
        onProgress: ({ phase, sent }) => {
          if (!controller.signal.aborted) this.replace(item.id, { status: phase, sent });
        },
      });
      this.files.delete(item.id);
      const done = this.replace(item.id, { status: "done", sent: item.size });
      if (done) this.onUploaded(done);
    } catch (error) {
      if (controller.signal.aborted) {
        this.replace(item.id, { status: "canceled" });
      } else {
        const refusal = isDriveError(error) ? fileTypeRefusalFrom(error.problem) : null;
        this.replace(item.id, {
          status: "failed",
          errorKey: isDriveError(error) ? error.key : "errors.generic",
          ...(refusal ? { refusal } : {}),
        });
      }
    } finally {
      this.controllers.delete(item.id);
    }
  }
}
