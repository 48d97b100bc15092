import type { CheckoutParameters, Route, RouteOf, SearchParameters } from "./route";

// Route to path. Values that end up in a path segment are percent-encoded, so a value can never
// add or remove a segment; ids and slugs are unchanged by it.

type QueryValue = string | boolean | undefined;

// "?" and the set parameters in the given order; nothing when none is set. A false flag is left out.
function query(entries: [string, QueryValue][]): string {
  const params = new URLSearchParams();
  for (const [key, value] of entries) {
    if (value === undefined || value === false) continue;
    params.append(key, value === true ? "1" : value);
  }
  const text = params.toString();
  return text ? `?${text}` : "";
}

const segment = (value: string) => encodeURIComponent(value);
const optionalSegment = (base: string, value: string | undefined) => (value ? `${base}/${segment(value)}` : base);

export function searchRouteQuery(search: SearchParameters): string {
  const params = new URLSearchParams();
  if (search.q) params.append("q", search.q);
  for (const type of search.types ?? []) params.append("type", type);
  if (search.modified) params.append("modified", search.modified);
  if (search.modified === "custom") {
    if (search.from) params.append("from", search.from);
    if (search.to) params.append("to", search.to);
  }
  for (const tag of search.tags ?? []) params.append("tag", tag);
  if (search.within) params.append("in", search.within);
  if (search.sort) params.append("sort", search.sort);
  if (search.archived) params.append("archived", "1");
  return params.toString();
}

export function payPath(pay: Omit<RouteOf<"pay">, "name">): string {
  const base =
    pay.returnTo && pay.organization && pay.checkout
      ? `/pay/${segment(pay.returnTo)}/${segment(pay.organization)}/${segment(pay.checkout)}`
      : "/pay";
  return pay.transaction ? `${base}?_ptxn=${encodeURIComponent(pay.transaction)}` : base;
}

export function itemLinkPath(slug: string, comments?: boolean): string {
  return `/f/${segment(slug)}${comments ? "?comments=1" : ""}`;
}

const checkoutQuery = (route: CheckoutParameters) =>
  query([["checkout", route.checkout], ["organization", route.organization], ["canceled", route.canceled]]);

// A `next` value survives only as a path of this origin that does not lead back to signing in.
// Control characters are refused too: a browser drops tabs and line breaks from an address, so
// "/\t/host" would become "//host", another site.
export function safeNextPath(next: string | null | undefined): string | undefined {
  if (typeof next !== "string" || !next.startsWith("/")) return undefined;
  if (next.startsWith("//") || next.startsWith("/\\")) return undefined;
  if (next.startsWith("/sign-in") || next.startsWith("/sign-up")) return undefined;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(next)) return undefined;
  return next;
}

export function routePath(route: Route): string {
  switch (route.name) {
    case "home":
      return "/";
    case "files":
      return (
        (route.nodeId ? `/folders/${segment(route.nodeId)}` : "/files") +
        query([["select", route.select], ["drive", route.drive], ["preview", route.preview], ["archived", route.archived]])
      );
    case "help":
      return optionalSegment("/help", route.article);
    case "notFound":
      return route.path ?? "/not-found";
    case "teamDrives":
      return optionalSegment("/drives", route.drive);
    case "sharedItem": {
      let path = `/shared/${segment(route.namespaceId)}/${segment(route.rootId)}`;
      if (route.nodeId && route.nodeId !== route.rootId) path += `/${segment(route.nodeId)}`;
      return path + query([["preview", route.preview], ["comments", route.comments]]);
    }
    case "search": {
      const text = searchRouteQuery(route);
      return text ? `/search?${text}` : "/search";
    }
    case "trash":
      return optionalSegment("/trash", route.nodeId) + query([["drive", route.drive]]);
    case "archived":
      return "/archived" + query([["drive", route.drive]]);
    case "itemLink":
      return itemLinkPath(route.slug, route.comments);
    case "chooseSync":
      return "/choose-sync";
    case "fileRequests":
      return "/file-requests";
    case "audit":
      return "/organization/audit" + query([["event", route.event]]);
    case "auditAlerts":
      return "/organization/audit/alerts";
    case "fileTypes":
      return "/organization/file-types";
    case "orgMember":
      return `/organization/members/${segment(route.userId)}`;
    case "orgReports":
      return "/organization/reports";
    case "orgTakedowns":
      return "/organization/takedowns";
    case "status":
      return "/status";
    case "signIn":
      return "/sign-in" + query([["next", safeNextPath(route.next)]]);
    case "signUp":
      return "/sign-up";
    case "forgotPassword":
      return "/forgot-password";
    case "resetPassword":
      return "/reset-password";
    case "undoEmailChange":
      return "/undo-email-change";
    case "signInAlert":
      return "/sign-in-alert";
    case "notificationSettings":
      return "/settings/notifications";
    case "unsubscribe":
      return "/unsubscribe";
    case "invite":
      return "/invite";
    case "pay":
      return payPath(route);
    case "billing":
      return "/billing" + checkoutQuery(route);
    case "checkoutReturn":
      return "/checkout/return" + checkoutQuery(route);
    default:
      return `/${route.name}`;
  }
}

export interface PaymentReturnUrls {
  success: string;
  cancel: string;
}

// Where the payment provider sends the buyer back to: the desktop's hand-back page, which opens
// the program by its own link, or the browser's billing page.
export function paymentReturnUrls(
  origin: string,
  pay: { returnTo?: "web" | "desktop" | undefined; organization?: string | undefined; checkout?: string | undefined },
): PaymentReturnUrls {
  if (!pay.returnTo || !pay.organization || !pay.checkout) {
    return { success: `${origin}/billing`, cancel: `${origin}/billing` };
  }
  const path = pay.returnTo === "desktop" ? "/checkout/return" : "/billing";
  const params = new URLSearchParams([["checkout", pay.checkout], ["organization", pay.organization]]);
  const success = `${origin}${path}?${params}`;
  return { success, cancel: `${success}&canceled=1` };
}
