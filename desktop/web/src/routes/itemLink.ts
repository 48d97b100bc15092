import type { Route } from "./route";

// What the service says an item link leads to (GET "/v1/links/{slug}"), as the item-link page
// reads it.
export interface ResolvedItemLink {
  namespaceId: string;
  organizationId?: string;
  // The user is a member of the item's drive; otherwise the item reached them through a share.
  member: boolean;
  // The root of the share that gives a non-member access, when there is one.
  sharedRootId?: string | null;
  item: {
    id: string;
    kind: "file" | "folder";
    parentId?: string | null;
    archived?: boolean;
  };
}

export function routeForItemLink(link: ResolvedItemLink, comments: boolean): Route {
  const { item, namespaceId } = link;
  if (comments && link.member) {
    return { name: "sharedItem", namespaceId, rootId: item.id, comments: true };
  }
  if (!link.member && link.sharedRootId) {
    const route: Route = { name: "sharedItem", namespaceId, rootId: link.sharedRootId };
    if (item.id !== link.sharedRootId) route.nodeId = item.id;
    if (item.kind === "file") route.preview = true;
    if (comments) route.comments = true;
    return route;
  }
  const archived = item.archived === true;
  if (item.kind === "folder" || !item.parentId) {
    if (item.id === namespaceId) return { name: "files", drive: namespaceId };
    return { name: "files", nodeId: item.id, drive: namespaceId, ...(archived ? { archived } : {}) };
  }
  const route: Route = { name: "files", drive: namespaceId, select: item.id, preview: item.id };
  if (item.parentId !== namespaceId) route.nodeId = item.parentId;
  if (archived) route.archived = true;
  return route;
}
