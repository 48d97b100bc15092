import { useInfiniteQuery, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useApi } from "../api/apiContext";
import type { DriveApi } from "../api/client";
import { expectData } from "../api/driveError";
import type { SyncBridge } from "../platform/bridges";
import type { ExclusionItem, SyncStatus } from "../platform/records";
import { emptyTree, mergeFolderPage, type FolderListingPage, type FolderTree } from "./folderTree";

export const chooseSyncKeys = {
  drives: () => ["sync-drives"] as const,
  freeSpace: () => ["sync-free-space"] as const,
  exclusions: (namespaceId: string) => ["sync-exclusions", namespaceId] as const,
  allExclusions: () => ["sync-exclusions"] as const,
  folders: (namespaceId: string, parentId: string) => ["folder-sizes", namespaceId, parentId] as const,
  notices: () => ["sync-drive-notices"] as const,
};

export const FREE_SPACE_INTERVAL_MS = 30_000;
export const FOLDER_LISTING_STALE_MS = 60_000;

// Per status row, what changes when the native side adds, removes or moves a drive along.
export function driveSignature(status: SyncStatus | null | undefined): string {
  return (status?.namespaces ?? []).map((row) => [row.namespaceId, row.state, row.removing, row.excluded].join(":")).join("|");
}

// The live status: the current one, then every event the native side sends.
export function useLiveSyncStatus(sync: SyncBridge): SyncStatus | null {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  useEffect(() => {
    let current = true;
    const unsubscribe = sync.subscribe((next) => {
      if (current) setStatus(next);
    });
    sync.getStatus().then(
      (first) => {
        if (current) setStatus((seen) => seen ?? first);
      },
      () => undefined,
    );
    return () => {
      current = false;
      unsubscribe();
    };
  }, [sync]);
  return status;
}

export function useDrives(sync: SyncBridge) {
  return useQuery({ queryKey: chooseSyncKeys.drives(), queryFn: () => sync.drives() });
}

export function useFreeSpace(sync: SyncBridge) {
  return useQuery({ queryKey: chooseSyncKeys.freeSpace(), queryFn: () => sync.freeSpace(), refetchInterval: FREE_SPACE_INTERVAL_MS });
}

export interface SavedExclusion {
  id: string;
  name: string | null;
  path: string[];
}

// The native side sends each exclusion's ancestors as a list; anything else (an older program)
// counts as directly below the root rather than breaking the page.
export function readExclusions(items: readonly ExclusionItem[] | null | undefined): SavedExclusion[] {
  if (!Array.isArray(items)) return [];
  return items
    .filter((item) => item && typeof item.id === "string")
    .map((item) => ({
      id: item.id,
      name: typeof item.name === "string" ? item.name : null,
      path: Array.isArray(item.path) ? (item.path as unknown[]).filter((id): id is string => typeof id === "string") : [],
    }));
}

// Reads the drives again once per visit, and tells the native side the new drives were seen. The
// ids stay in the cache so the chip "New" stays for the whole visit.
export function useNoticeIds(sync: SyncBridge): ReadonlySet<string> {
  const queryClient = useQueryClient();
  const query = useQuery({
    queryKey: chooseSyncKeys.notices(),
    queryFn: async () => {
      const payload = await sync.drives();
      const ids = payload.drives.filter((drive) => drive.notice).map((drive) => drive.namespaceId);
      if (ids.length > 0) await sync.dismissNotices(ids).catch(() => undefined);
      return ids;
    },
    staleTime: Infinity,
  });
  useEffect(() => () => queryClient.removeQueries({ queryKey: chooseSyncKeys.notices() }), [queryClient]);
  return new Set(query.data ?? []);
}

export const FOLDER_PAGE_SIZE = 200;

function readFolderPage(api: DriveApi, namespaceId: string, nodeId: string, pageToken: string | undefined, signal: AbortSignal) {
  return expectData(
    api.GET("/v1/namespaces/{namespaceId}/nodes/{nodeId}/folders", {
      params: { path: { namespaceId, nodeId }, query: { limit: FOLDER_PAGE_SIZE, ...(pageToken !== undefined ? { pageToken } : {}) } },
      signal,
    }),
  ) as Promise<FolderListingPage>;
}

// A service that never stops handing out new tokens would keep the hidden loaders reading for
// ever; no real folder has this many sub-folders (pages of FOLDER_PAGE_SIZE).
export const MAX_FOLDER_PAGES = 1000;

// The token of the next page, unless the service hands back one it already gave: following it
// would read the same pages for ever.
export function nextFolderPage(page: FolderListingPage, tokens: readonly unknown[]): string | undefined {
  const token = page.nextPageToken;
  if (typeof token !== "string" || token === "" || tokens.includes(token) || tokens.length >= MAX_FOLDER_PAGES) return undefined;
  return token;
}

// The folder trees of every drive, merged from whichever listings have loaded. Components read
// the trees through `useTrees`, which renders again after each merge.
export class TreeStore {
  private trees = new Map<string, FolderTree>();
  private version = 0;
  private listeners = new Set<() => void>();

  tree(namespaceId: string): FolderTree {
    let tree = this.trees.get(namespaceId);
    if (!tree) {
      tree = emptyTree(namespaceId);
      this.trees.set(namespaceId, tree);
    }
    return tree;
  }

  merge(namespaceId: string, parentId: string, pages: readonly FolderListingPage[]) {
    if (pages.length === 0) return;
    mergeFolderPage(this.tree(namespaceId), parentId, pages);
    this.version += 1;
    for (const listener of this.listeners) listener();
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = () => this.version;
}

export function useTreeVersion(store: TreeStore): number {
  return useSyncExternalStore(store.subscribe, store.snapshot);
}

// One folder's listing, page after page. With `readAll` every page is read as soon as the one
// before has arrived, so saved exclusions on later pages have sizes too.
export function useFolderListing(store: TreeStore, namespaceId: string, parentId: string, readAll: boolean) {
  const api = useApi();
  const query = useInfiniteQuery({
    queryKey: chooseSyncKeys.folders(namespaceId, parentId),
    queryFn: ({ pageParam, signal }) => readFolderPage(api, namespaceId, parentId, pageParam, signal),
    initialPageParam: undefined as string | undefined,
    getNextPageParam: (page, _pages, _last, tokens) => nextFolderPage(page, tokens),
    staleTime: FOLDER_LISTING_STALE_MS,
  });
  const pages = query.data?.pages;
  useEffect(() => {
    if (pages) store.merge(namespaceId, parentId, pages);
  }, [store, namespaceId, parentId, pages]);
  const { hasNextPage, isFetchingNextPage, isError, fetchNextPage } = query;
  useEffect(() => {
    if (readAll && hasNextPage && !isFetchingNextPage && !isError) void fetchNextPage();
  }, [readAll, hasNextPage, isFetchingNextPage, isError, fetchNextPage]);
  return query;
}

// Marks the native records stale after an action and waits until they are read again.
export async function refreshNativeRecords(queryClient: QueryClient): Promise<void> {
  await Promise.all([
    queryClient.invalidateQueries({ queryKey: chooseSyncKeys.drives() }),
    queryClient.invalidateQueries({ queryKey: chooseSyncKeys.allExclusions() }),
    queryClient.invalidateQueries({ queryKey: chooseSyncKeys.freeSpace() }),
  ]).catch(() => undefined);
}

export function useStableStore(): TreeStore {
  const store = useRef<TreeStore | null>(null);
  if (!store.current) store.current = new TreeStore();
  return store.current;
}
