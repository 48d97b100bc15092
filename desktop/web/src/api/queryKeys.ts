// Keys of the data cache, by family. A key is a list, and invalidating a key invalidates every key
// that begins with it, so each family starts with the same words and adds detail at the end.

export interface ChildrenFilters {
  tag?: readonly string[];
  sort?: string;
  order?: string;
}

export const fileKeys = {
  me: () => ["me"] as const,
  namespaces: () => ["namespaces"] as const,
  node: (namespaceId: string, nodeId: string) => ["node", namespaceId, nodeId] as const,
  childrenOf: (namespaceId: string, nodeId: string) => ["children", namespaceId, nodeId] as const,
  children: (namespaceId: string, nodeId: string, filters: ChildrenFilters = {}) =>
    ["children", namespaceId, nodeId, listingFilters(filters)] as const,
  trash: (namespaceId: string) => ["trash", namespaceId] as const,
  ancestors: (namespaceId: string, nodeId: string) => ["ancestors", namespaceId, nodeId] as const,
};

export const organizationKeys = {
  plans: () => ["plans"] as const,
  all: () => ["organizations"] as const,
  members: (organizationId: string) => ["organizations", organizationId, "members"] as const,
  invitations: (organizationId: string) => ["organizations", organizationId, "invitations"] as const,
  usage: (organizationId: string) => ["organizations", organizationId, "usage"] as const,
  myUsage: (organizationId: string) => ["organizations", organizationId, "usage", "me"] as const,
  usageHistory: (organizationId: string, days: number) => ["organizations", organizationId, "usage", "history", days] as const,
  retainedDrives: (organizationId: string) => ["organizations", organizationId, "retained-drives"] as const,
  // The billing-related keys end with the plan's state, so a change of plan refetches them.
  billing: (organizationId: string, planState?: string) =>
    planState === undefined ? (["organizations", organizationId, "billing"] as const) : (["organizations", organizationId, "billing", planState] as const),
  invoices: (organizationId: string, planState?: string) =>
    planState === undefined ? (["organizations", organizationId, "invoices"] as const) : (["organizations", organizationId, "invoices", planState] as const),
  checkout: (organizationId: string, checkoutId: string) => ["organizations", organizationId, "checkout", checkoutId] as const,
  previews: (organizationId: string) => ["organizations", organizationId, "billing", "preview"] as const,
  preview: (organizationId: string, body: unknown) => ["organizations", organizationId, "billing", "preview", body] as const,
};

export const notificationKeys = {
  all: () => ["notifications"] as const,
  list: (organizationId: string, filter: string) => ["notifications", "list", organizationId, filter] as const,
  unread: () => ["notifications", "unread"] as const,
  preferences: () => ["notifications", "preferences"] as const,
  broadcasts: (organizationId: string) => ["notifications", "broadcasts", organizationId] as const,
};

export const otherKeys = {
  home: (...rest: unknown[]) => ["home", ...rest] as const,
  people: (...rest: unknown[]) => ["people", ...rest] as const,
  sharedWithMe: (...rest: unknown[]) => ["people", "sharedWithMe", ...rest] as const,
  shares: (namespaceId: string, nodeId: string) => ["shares", namespaceId, nodeId] as const,
  nodeActivity: (namespaceId: string, nodeId: string, ...rest: unknown[]) => ["activity", "node", namespaceId, nodeId, ...rest] as const,
  uploadFolder: (organizationId: string) => ["uploadFolder", organizationId] as const,
  coreInfo: () => ["core-info"] as const,
};

// The plan's state in billing keys: plan id, billing status, seats and trial end joined by ":".
export function planStateKey(plan: { planId?: string | null; status?: string | null; seats?: number | null; trialEndsAt?: string | null }): string {
  return [plan.planId ?? "", plan.status ?? "", plan.seats ?? "", plan.trialEndsAt ?? ""].join(":");
}

// The filters as sent: an empty tag list is left out, so it shares the cache of no filter.
export function listingFilters(filters: ChildrenFilters): ChildrenFilters {
  const sent: ChildrenFilters = {};
  if (filters.tag && filters.tag.length > 0) sent.tag = [...filters.tag];
  if (filters.sort !== undefined) sent.sort = filters.sort;
  if (filters.order !== undefined) sent.order = filters.order;
  return sent;
}

// True when a cached key names the organization or one of its drives anywhere, for forgetting
// everything of an organization the user left.
export function keyMentions(key: readonly unknown[], ids: ReadonlySet<string>): boolean {
  return key.some((part) => typeof part === "string" && ids.has(part));
}
