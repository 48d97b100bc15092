// The address of every screen: a route name and that screen's parameters. Identifiers are the
// service's UUID texts unless a field says otherwise.

export type SearchType = "folder" | "document" | "image" | "video" | "audio" | "pdf" | "archive" | "other";
export type SearchModified = "today" | "week" | "month" | "custom";

export interface SearchParameters {
  q?: string;
  types?: SearchType[];
  modified?: SearchModified;
  from?: string;
  to?: string;
  tags?: string[];
  within?: string;
  sort?: string;
  archived?: boolean;
}

export interface CheckoutParameters {
  checkout?: string;
  organization?: string;
  canceled?: boolean;
}

export const SIMPLE_ROUTE_NAMES = [
  "shared", "favorites", "recent", "documents", "sync", "conflicts", "notifications", "settings", "devices",
  "organization", "admin",
] as const;

// Routes that carry nothing but their name and a fixed path.
const FIXED_ROUTE_NAMES = [
  "home", "chooseSync", "fileRequests", "auditAlerts", "fileTypes", "orgReports", "orgTakedowns", "status", "signUp",
  "forgotPassword", "resetPassword", "undoEmailChange", "signInAlert", "notificationSettings", "unsubscribe", "invite",
  ...SIMPLE_ROUTE_NAMES,
] as const;
type FixedRouteName = (typeof FIXED_ROUTE_NAMES)[number];

export type Route =
  | { name: FixedRouteName }
  | { name: "files"; nodeId?: string; select?: string; drive?: string; preview?: string; archived?: boolean; share?: string }
  | { name: "help"; article?: string }
  | { name: "notFound"; path?: string }
  | { name: "teamDrives"; drive?: string }
  | { name: "sharedItem"; namespaceId: string; rootId: string; nodeId?: string; preview?: boolean; comments?: boolean }
  | ({ name: "search" } & SearchParameters)
  | { name: "trash"; nodeId?: string; drive?: string }
  | { name: "archived"; drive?: string }
  | { name: "itemLink"; slug: string; comments?: boolean }
  | { name: "audit"; event?: string }
  | { name: "orgMember"; userId: string }
  | { name: "signIn"; next?: string }
  | { name: "pay"; returnTo?: "web" | "desktop"; organization?: string; checkout?: string; transaction?: string }
  | ({ name: "billing" } & CheckoutParameters)
  | ({ name: "checkoutReturn" } & CheckoutParameters);

export type RouteName = Route["name"];
export type RouteOf<N extends RouteName> = Extract<Route, { name: N }>;

// Every route name, in the order of the path builder.
export const ROUTE_NAMES: readonly RouteName[] = [
  "home", "files", "help", "notFound", "teamDrives", "sharedItem", "search", "trash", "archived", "itemLink",
  "chooseSync", "fileRequests", "audit", "auditAlerts", "fileTypes", "orgMember", "orgReports", "orgTakedowns",
  "status", "signIn", "signUp", "forgotPassword", "resetPassword", "undoEmailChange", "signInAlert",
  "notificationSettings", "unsubscribe", "invite", "pay", "billing", "checkoutReturn", ...SIMPLE_ROUTE_NAMES,
];

// Shown without a session; every other route needs one.
export const PUBLIC_ROUTE_NAMES: ReadonlySet<RouteName> = new Set<RouteName>([
  "signIn", "signUp", "forgotPassword", "resetPassword", "undoEmailChange", "signInAlert", "unsubscribe", "invite",
  "checkoutReturn", "pay", "status",
]);

export function isPublicRoute(route: Route): boolean {
  return PUBLIC_ROUTE_NAMES.has(route.name);
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function isUuid(value: unknown): value is string {
  return typeof value === "string" && UUID.test(value);
}
