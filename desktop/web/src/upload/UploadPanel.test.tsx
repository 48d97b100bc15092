// @vitest-environment jsdom
import { describe, expect, test } from "vitest";
import { destinationText, uploadFraction, uploadStatusText } from "./UploadPanel";
import type { UploadItem } from "./uploadQueue";
import type { UploadFolder } from "./uploads";

const t = (key: string, values: Record<string, string | number> = {}) =>
  (Object.keys(values).length ? `${key} ${JSON.stringify(values)}` : key).replace(/[\u2068\u2069]/g, "");

const row = (status: UploadItem["status"], extra: Partial<UploadItem> = {}): UploadItem => ({
  id: "u1",
  name: "a.txt",
  size: 2048,
  sent: 1024,
  status,
  namespaceId: "ns",
  parentId: "p",
  ...extra,
});

describe("the upload rows", () => {
  test.each([
    [row("queued"), "uploads.waiting"],
    [row("hashing"), "uploads.preparing"],
    [row("uploading"), 'uploads.sentOf {"sent":"1 KB","size":"2 KB"}'],
    [row("committing"), "uploads.finishing"],
    [row("done"), "uploads.uploaded"],
    [row("canceled"), "uploads.canceled"],
    [row("failed", { errorKey: "errors.quotaExceeded" }), "errors.quotaExceeded"],
    [row("failed"), "errors.generic"],
  ])("%# %j", (item, text) => {
    expect(uploadStatusText(item, t, "en")).toBe(text);
  });

  test.each([
    [{ sent: 0, size: 0 }, 0],
    [{ sent: 512, size: 2048 }, 0.25],
    [{ sent: 4096, size: 2048 }, 1],
  ])("progress of %j is %d", (item, fraction) => {
    expect(uploadFraction(item)).toBe(fraction);
  });
});

describe("the destination line", () => {
  const target = { namespaceId: "ns", nodeId: "n" };
  test.each([
    [{ target: { ...target, driveKind: "personal" } }, "uploadFolder.uploadingTo {\"place\":\"uploadFolder.myFiles\"}", false],
    [{ target: { ...target, driveKind: "personal", name: "Inbox" } }, 'uploadFolder.uploadingTo {"place":"uploadFolder.folderInDrive {\\"folder\\":\\"Inbox\\",\\"drive\\":\\"uploadFolder.myFiles\\"}"}', false],
    [{ target: { ...target, driveKind: "team", driveName: "Design", name: "Drafts" } }, 'uploadFolder.uploadingTo {"place":"uploadFolder.folderInDrive {\\"folder\\":\\"Drafts\\",\\"drive\\":\\"Design\\"}"}', false],
    [{ target: { ...target, driveKind: "team", driveName: "Design" } }, 'uploadFolder.uploadingTo {"place":"Design"}', false],
    [{ target, status: "trashed", folder: { name: "Old" } }, 'uploadFolder.trashed {"name":"Old"}', true],
    [{ target, status: "unavailable" }, "uploadFolder.unavailable", true],
  ] as [UploadFolder, string, boolean][])("%j", (folder, text, warning) => {
    expect(destinationText(folder, t)).toEqual({ text, warning });
  });
});
