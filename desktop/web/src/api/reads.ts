import type { DriveApi } from "./client";
import { expectData } from "./driveError";
import { readPages, type Listing } from "./paging";
import { listingFilters, type ChildrenFilters } from "./queryKeys";
import type { components } from "./schema.gen";

export type Me = components["schemas"]["User"];
export type Namespace = components["schemas"]["Namespace"];
export type DriveNode = components["schemas"]["Node"];
export type Organization = components["schemas"]["Organization"];

// The folder listing reads pages of 1000 and stops after 10, so a folder shows at most 10000
// children; `truncated` tells the page that more were on offer.
export const CHILDREN_PAGE_SIZE = 1000;
export const CHILDREN_MAX_PAGES = 10;

export function readChildren(
  api: DriveApi,
  namespaceId: string,
  nodeId: string,
  filters: ChildrenFilters = {},
  signal?: AbortSignal,
): Promise<Listing<DriveNode>> {
  const sent = listingFilters(filters);
  return readPages(
    (pageToken) =>
      expectData(
        api.GET("/v1/namespaces/{namespaceId}/nodes/{nodeId}/children", {
          params: {
            path: { namespaceId, nodeId },
            query: {
              ...(sent.tag ? { tag: [...sent.tag] } : {}),
              ...(sent.sort !== undefined ? { sort: sent.sort } : {}),
              ...(sent.order !== undefined ? { order: sent.order } : {}),
              limit: CHILDREN_PAGE_SIZE,
              ...(pageToken !== undefined ? { pageToken } : {}),
            },
          },
          ...(signal ? { signal } : {}),
        }),
      ),
    CHILDREN_MAX_PAGES,
  );
}

export const MAX_ANCESTORS = 32;

// The folders above a folder, nearest last, up to the drive's root (which is not included) or 32
// nodes. A parent chain that loops back on itself ends where it repeats.
export async function readAncestors(
  api: DriveApi,
  namespaceId: string,
  nodeId: string,
  rootNodeId: string,
  signal?: AbortSignal,
): Promise<DriveNode[]> {
  const chain: DriveNode[] = [];
  const seen = new Set<string>();
  let current: string | null | undefined = nodeId;
  while (current && current !== rootNodeId && !seen.has(current) && chain.length < MAX_ANCESTORS) {
    seen.add(current);
    const node: DriveNode = await expectData(
      api.GET("/v1/namespaces/{namespaceId}/nodes/{nodeId}", {
        params: { path: { namespaceId, nodeId: current } },
        ...(signal ? { signal } : {}),
      }),
    );
    chain.unshift(node);
    current = node.parentId;
  }
  return chain;
}

export const TRASH_LIMIT = 1000;

export async function readTrash(api: DriveApi, namespaceId: string, signal?: AbortSignal): Promise<DriveNode[]> {
  const page = await expectData(
    api.GET("/v1/namespaces/{namespaceId}/trash", {
      params: { path: { namespaceId }, query: { limit: TRASH_LIMIT } },
      ...(signal ? { signal } : {}),
    }),
  );
  return page.items;
}
