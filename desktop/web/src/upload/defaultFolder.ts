// Files that arrive without a folder (dropped on the window, chosen in the palette or on the home
// page) go to the organization's default upload folder, asked for afresh each time: the user may
// have moved or trashed it since the last upload.
import { useMutation } from "@tanstack/react-query";
import { useCallback, useEffect, useRef } from "react";
import type { DriveApi } from "../api/client";
import { DriveError, expectData, isRecord, member } from "../api/driveError";
import { useApi } from "../api/apiContext";
import { watchDrops } from "../platform/drops";
import { useActiveUploadFolder, useUploads, type UploadFolder } from "./uploads";

function checkedFolder(answer: unknown): UploadFolder {
  const target = member(answer, "target");
  if (!isRecord(target) || typeof target.namespaceId !== "string" || typeof target.nodeId !== "string") {
    throw new DriveError("errors.generic", { status: 200, problem: answer });
  }
  return answer as UploadFolder;
}

export type DefaultFolderUpload = {
  api: DriveApi;
  organizationId: string;
  files: readonly File[];
  enqueue(files: readonly File[], namespaceId: string, parentId: string): void;
  setActiveFolder(folder: UploadFolder): void;
};

/** Reads the default upload folder (never from a cache) and queues the files into it. */
export async function uploadToDefaultFolder({ api, organizationId, files, enqueue, setActiveFolder }: DefaultFolderUpload): Promise<UploadFolder> {
  const folder = checkedFolder(
    await expectData<unknown>(
      api.GET("/v1/organizations/{organizationId}/upload-folder", { params: { path: { organizationId } }, cache: "no-store" }),
    ),
  );
  setActiveFolder(folder);
  // A trashed or vanished folder still comes with a target (My files); the panel says so.
  enqueue(files, folder.target.namespaceId, folder.target.nodeId);
  return folder;
}

/**
 * The upload starter of the pages without a folder: the palette calls it with chosen files, and
 * the drop watcher with dropped ones. Nothing starts while no organization is current.
 */
export function useDefaultFolderUpload(organizationId: string | undefined) {
  const api = useApi();
  const { enqueue, supported } = useUploads();
  const { setFolder } = useActiveUploadFolder();
  const mutation = useMutation({
    mutationFn: (files: readonly File[]) =>
      uploadToDefaultFolder({ api, organizationId: organizationId as string, files, enqueue, setActiveFolder: setFolder }),
  });
  const { mutate } = mutation;
  const start = useCallback(
    (files: readonly File[]) => {
      if (organizationId === undefined || !supported || files.length === 0) return;
      mutate(files);
    },
    [organizationId, supported, mutate],
  );
  return { start, mutation };
}

/** Uploads the files dropped on the window (or handed to the program) to the default folder. */
export function useDropUploads(organizationId: string | undefined): void {
  const { start } = useDefaultFolderUpload(organizationId);
  // The watcher lives as long as the organization; a newer starter is read at each drop.
  const latest = useRef(start);
  latest.current = start;
  useEffect(() => {
    if (organizationId === undefined) return;
    return watchDrops((files) => latest.current(files));
  }, [organizationId]);
}
