import { isUuid, SIMPLE_ROUTE_NAMES, type Route, type RouteOf, type SearchModified, type SearchType } from "./route";
import { safeNextPath } from "./paths";

// Path (and query) to route. Paths come from links the user or another program hands over, from
// storage and from the sign-in page's `next`; anything that matches no rule is `notFound`. Values
// that are not checked here ("drive", a trash "nodeId") reach the service only through the typed
// client, which refuses ".", "..", empty values and non-UUID ids before sending.

const SEARCH_TYPES: ReadonlySet<string> = new Set<SearchType>(["folder", "document", "image", "video", "audio", "pdf", "archive", "other"]);
const SEARCH_MODIFIED: ReadonlySet<string> = new Set<SearchModified>(["today", "week", "month", "custom"]);
const DATE = /^\d{4}-\d{2}-\d{2}$/;
const HELP_SLUG = /^[a-z0-9-]{1,64}$/;
const ITEM_LINK_SLUG = /^[1-9A-HJ-NP-Za-km-z]{10}$/;
const TRANSACTION = /^txn_[a-z0-9]{26}$/;
const SIMPLE: ReadonlySet<string> = new Set([...SIMPLE_ROUTE_NAMES, "billing"]);
const ENTRY_PAGES = ["sign-up", "forgot-password", "reset-password", "undo-email-change", "sign-in-alert", "invite"] as const;
const ENTRY_ROUTES = {
  "sign-up": "signUp",
  "forgot-password": "forgotPassword",
  "reset-password": "resetPassword",
  "undo-email-change": "undoEmailChange",
  "sign-in-alert": "signInAlert",
  invite: "invite",
} as const;

function decodeSegment(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function readQuery(query: string | URLSearchParams | undefined): URLSearchParams {
  if (query instanceof URLSearchParams) return query;
  return new URLSearchParams(query ?? "");
}

// A query value that is set and not empty.
function value(params: URLSearchParams, key: string): string | undefined {
  const found = params.get(key);
  return found ? found : undefined;
}

const flag = (params: URLSearchParams, key: string) => params.get(key) === "1";
const uuidValue = (params: URLSearchParams, key: string) => {
  const found = params.get(key);
  return isUuid(found) ? found : undefined;
};

// Copies the defined members only: a route never holds a member whose value is undefined.
function withOptional<T extends object>(base: T, optional: Record<string, unknown>): T {
  const result: Record<string, unknown> = { ...(base as Record<string, unknown>) };
  for (const [key, member] of Object.entries(optional)) {
    if (member !== undefined && member !== false) result[key] = member;
  }
  return result as T;
}

export function parseItemLink(path: string, query?: string | URLSearchParams): RouteOf<"itemLink"> | undefined {
  const parts = path.split("/");
  if (parts.length !== 3 || parts[0] !== "" || parts[1] !== "f" || !ITEM_LINK_SLUG.test(parts[2]!)) return undefined;
  return withOptional<RouteOf<"itemLink">>({ name: "itemLink", slug: parts[2]! }, { comments: flag(readQuery(query), "comments") });
}

function parseSearchRoute(params: URLSearchParams): RouteOf<"search"> {
  const modified = params.get("modified");
  const custom = modified === "custom";
  const date = (key: string) => {
    const found = params.get(key);
    return custom && found !== null && DATE.test(found) ? found : undefined;
  };
  const types = params.getAll("type").filter((type): type is SearchType => SEARCH_TYPES.has(type));
  const tags = params.getAll("tag").filter((tag) => tag !== "");
  return withOptional<RouteOf<"search">>({ name: "search" }, {
    q: value(params, "q"),
    types: types.length > 0 ? types : undefined,
    modified: modified !== null && SEARCH_MODIFIED.has(modified) ? modified : undefined,
    from: date("from"),
    to: date("to"),
    tags: tags.length > 0 ? tags : undefined,
    within: value(params, "in"),
    sort: params.get("sort") === "modified" ? "modified" : undefined,
    archived: flag(params, "archived"),
  });
}

function parsePayRoute(rest: string[], params: URLSearchParams): RouteOf<"pay"> {
  const transaction = params.get("_ptxn");
  const parts = rest.filter((part) => part !== "");
  const [returnTo, organization, checkout] = parts;
  const complete =
    parts.length === 3 && (returnTo === "web" || returnTo === "desktop") && isUuid(organization) && isUuid(checkout);
  return withOptional<RouteOf<"pay">>({ name: "pay" }, {
    returnTo: complete ? returnTo : undefined,
    organization: complete ? organization : undefined,
    checkout: complete ? checkout : undefined,
    transaction: transaction !== null && TRANSACTION.test(transaction) ? transaction : undefined,
  });
}

function checkoutParameters(params: URLSearchParams) {
  return { checkout: uuidValue(params, "checkout"), organization: uuidValue(params, "organization"), canceled: flag(params, "canceled") };
}

export function parseRoute(path: string, query?: string | URLSearchParams): Route {
  const params = readQuery(query);
  const segments = path.split("/").slice(1).map(decodeSegment);
  // One trailing "/" adds no segment.
  if (segments.length > 1 && segments.at(-1) === "") segments.pop();
  const [s1 = "", s2, s3, s4] = segments;
  const count = segments.length;
  const hasS2 = s2 !== undefined && s2 !== "";

  const select = value(params, "select");
  const drive = value(params, "drive");
  const preview = uuidValue(params, "preview");

  // 1-2: the folder browser, which "/" becomes when it carries a selection, a drive or a preview.
  if (s1 === "" && select === undefined && drive === undefined && preview === undefined) return { name: "home" };
  if (s1 === "" || s1 === "files" || (s1 === "folders" && hasS2)) {
    return withOptional<RouteOf<"files">>({ name: "files" }, {
      nodeId: s1 === "folders" ? s2 : undefined,
      select,
      drive,
      preview,
      archived: flag(params, "archived"),
    });
  }
  // 3
  if (s1 === "shared" && isUuid(s2) && isUuid(s3)) {
    return withOptional<RouteOf<"sharedItem">>({ name: "sharedItem", namespaceId: s2, rootId: s3 }, {
      nodeId: isUuid(s4) ? s4 : undefined,
      preview: flag(params, "preview"),
      comments: flag(params, "comments"),
    });
  }
  // 4-7
  if (s1 === "drives") return withOptional<RouteOf<"teamDrives">>({ name: "teamDrives" }, { drive: hasS2 ? s2 : undefined });
  if (s1 === "search") return parseSearchRoute(params);
  if (s1 === "trash") {
    return withOptional<RouteOf<"trash">>({ name: "trash" }, { nodeId: hasS2 ? s2 : undefined, drive: uuidValue(params, "drive") });
  }
  if (s1 === "archived" && !hasS2) return withOptional<RouteOf<"archived">>({ name: "archived" }, { drive: uuidValue(params, "drive") });
  // 8
  const itemLink = parseItemLink(path, params);
  if (itemLink) return itemLink;
  // 9
  if (s1 === "choose-sync" && count === 1) return { name: "chooseSync" };
  if (s1 === "file-requests" && count === 1) return { name: "fileRequests" };
  if (s1 === "organization") {
    if (count === 2 && s2 === "file-types") return { name: "fileTypes" };
    if (count === 2 && s2 === "reports") return { name: "orgReports" };
    if (count === 2 && s2 === "takedowns") return { name: "orgTakedowns" };
    if (count === 3 && s2 === "members" && isUuid(s3)) return { name: "orgMember", userId: s3 };
    if (count === 3 && s2 === "audit" && s3 === "alerts") return { name: "auditAlerts" };
    if (count === 2 && s2 === "audit") return withOptional<RouteOf<"audit">>({ name: "audit" }, { event: uuidValue(params, "event") });
  }
  // 10
  if (s1 === "help") return withOptional<RouteOf<"help">>({ name: "help" }, { article: s2 !== undefined && HELP_SLUG.test(s2) ? s2 : undefined });
  // 11
  if (s1 === "sign-in") return withOptional<RouteOf<"signIn">>({ name: "signIn" }, { next: safeNextPath(params.get("next")) });
  const entry = ENTRY_PAGES.find((page) => page === s1);
  if (entry) return { name: ENTRY_ROUTES[entry] };
  if ((s1 === "unsubscribe" || s1 === "status") && !hasS2) return { name: s1 };
  if (s1 === "settings" && s2 === "notifications" && count === 2) return { name: "notificationSettings" };
  // 12
  if (s1 === "pay") return parsePayRoute(segments.slice(1), params);
  // 13
  if (s1 === "checkout" && s2 === "return" && count === 2) return withOptional({ name: "checkoutReturn" as const }, checkoutParameters(params));
  if (s1 === "billing") return withOptional({ name: "billing" as const }, checkoutParameters(params));
  // 14
  if (SIMPLE.has(s1) && !hasS2) return { name: s1 as (typeof SIMPLE_ROUTE_NAMES)[number] };
  // 15
  return { name: "notFound", path };
}

// A path with its query, as stored or carried by `next`: "/files?drive=…". A fragment is dropped.
export function parsePathAndQuery(location: string): Route {
  const withoutFragment = location.split("#", 1)[0]!;
  const mark = withoutFragment.indexOf("?");
  return mark < 0 ? parseRoute(withoutFragment) : parseRoute(withoutFragment.slice(0, mark), withoutFragment.slice(mark + 1));
}
