import { describe, expect, test, vi } from "vitest";
import { createTypedClient } from "../api/client";
import { routeForItemLink, type ResolvedItemLink } from "./itemLink";
import { parsePathAndQuery, parseRoute } from "./parse";
import { paymentReturnUrls, payPath, routePath, safeNextPath, searchRouteQuery } from "./paths";
import { PUBLIC_ROUTE_NAMES, ROUTE_NAMES, type Route } from "./route";

const A = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const B = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
const C = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d";
const TXN = "txn_" + "a1".repeat(13);

describe("the route table", () => {
  test("has 42 names, 11 of them public", () => {
    expect(new Set(ROUTE_NAMES).size).toBe(42);
    expect(ROUTE_NAMES).toHaveLength(42);
    expect([...PUBLIC_ROUTE_NAMES].sort()).toEqual(
      ["checkoutReturn", "forgotPassword", "invite", "pay", "resetPassword", "signIn", "signInAlert", "signUp", "status", "undoEmailChange", "unsubscribe"],
    );
  });
});

describe("parseRoute", () => {
  test.each<[string, string, Route]>([
    // "/" and the folder browser
    ["/", "", { name: "home" }],
    ["/", "select=X", { name: "files", select: "X" }],
    ["/", "preview=not-a-uuid", { name: "home" }],
    ["/", `preview=${A}&archived=1`, { name: "files", preview: A, archived: true }],
    ["/files", "drive=D&archived=0", { name: "files", drive: "D" }],
    ["/files/anything/else", "", { name: "files" }],
    [`/folders/${A}`, `select=${B}&preview=x`, { name: "files", nodeId: A, select: B }],
    ["/folders", "", { name: "notFound", path: "/folders" }],
    // shared items
    [`/shared/${A}/${B}/${C}`, "preview=1&comments=1", { name: "sharedItem", namespaceId: A, rootId: B, nodeId: C, preview: true, comments: true }],
    [`/shared/${A}/${B}/not-a-uuid`, "preview=1", { name: "sharedItem", namespaceId: A, rootId: B, preview: true }],
    [`/shared/${A}`, "", { name: "notFound", path: `/shared/${A}` }],
    ["/shared", "", { name: "shared" }],
    // drives, trash, archived
    ["/drives", "", { name: "teamDrives" }],
    ["/drives/x", "", { name: "teamDrives", drive: "x" }],
    ["/trash/n1", `drive=${A}`, { name: "trash", nodeId: "n1", drive: A }],
    ["/trash", "drive=not-a-uuid", { name: "trash" }],
    ["/archived", `drive=${A.toUpperCase()}`, { name: "archived", drive: A.toUpperCase() }],
    ["/archived/x", "", { name: "notFound", path: "/archived/x" }],
    // item links
    ["/f/AbCdEfGh12", "comments=1", { name: "itemLink", slug: "AbCdEfGh12", comments: true }],
    ["/f/AbCdEfGh123", "", { name: "notFound", path: "/f/AbCdEfGh123" }],
    ["/f/AbCdEfGh10", "", { name: "notFound", path: "/f/AbCdEfGh10" }],
    ["/f/AbCdEfGhO2", "", { name: "notFound", path: "/f/AbCdEfGhO2" }],
    ["/f/AbCdEfGhI2", "", { name: "notFound", path: "/f/AbCdEfGhI2" }],
    ["/f/AbCdEfGhl2", "", { name: "notFound", path: "/f/AbCdEfGhl2" }],
    ["/f/AbCdEfGh12/x", "", { name: "notFound", path: "/f/AbCdEfGh12/x" }],
    // exact shapes
    ["/choose-sync", "", { name: "chooseSync" }],
    ["/choose-sync/x", "", { name: "notFound", path: "/choose-sync/x" }],
    ["/file-requests", "", { name: "fileRequests" }],
    ["/organization", "", { name: "organization" }],
    ["/organization/file-types", "", { name: "fileTypes" }],
    ["/organization/reports", "", { name: "orgReports" }],
    ["/organization/takedowns", "", { name: "orgTakedowns" }],
    [`/organization/members/${A}`, "", { name: "orgMember", userId: A }],
    [`/organization/members/${A}/x`, "", { name: "notFound", path: `/organization/members/${A}/x` }],
    ["/organization/members/bob", "", { name: "notFound", path: "/organization/members/bob" }],
    ["/organization/audit/alerts", "", { name: "auditAlerts" }],
    ["/organization/audit", `event=${A}`, { name: "audit", event: A }],
    ["/organization/audit", "event=7", { name: "audit" }],
    // help
    ["/help", "", { name: "help" }],
    ["/help/sync-basics", "", { name: "help", article: "sync-basics" }],
    ["/help/Sync-Basics", "", { name: "help" }],
    [`/help/${"a".repeat(65)}`, "", { name: "help" }],
    // the pages without a session
    ["/sign-in", "next=/files%3Fdrive%3DX", { name: "signIn", next: "/files?drive=X" }],
    ["/sign-in", "next=//evil.example", { name: "signIn" }],
    ["/sign-up/extra", "", { name: "signUp" }],
    ["/forgot-password", "", { name: "forgotPassword" }],
    ["/reset-password", "", { name: "resetPassword" }],
    ["/undo-email-change", "", { name: "undoEmailChange" }],
    ["/sign-in-alert", "", { name: "signInAlert" }],
    ["/invite", "", { name: "invite" }],
    ["/unsubscribe", "", { name: "unsubscribe" }],
    ["/unsubscribe/x", "", { name: "notFound", path: "/unsubscribe/x" }],
    ["/status", "", { name: "status" }],
    ["/settings/notifications", "", { name: "notificationSettings" }],
    ["/settings/notifications/x", "", { name: "notFound", path: "/settings/notifications/x" }],
    ["/settings/privacy", "", { name: "notFound", path: "/settings/privacy" }],
    ["/settings", "", { name: "settings" }],
    // payment
    [`/pay/desktop/${A}/${B}`, `_ptxn=${TXN}`, { name: "pay", returnTo: "desktop", organization: A, checkout: B, transaction: TXN }],
    [`/pay/desktop/${A}/${B}/x`, "", { name: "pay" }],
    [`/pay/mobile/${A}/${B}`, "", { name: "pay" }],
    ["/pay", `_ptxn=${TXN.slice(0, -1)}`, { name: "pay" }],
    ["/checkout/return", `checkout=${A}&organization=${B}&canceled=1`, { name: "checkoutReturn", checkout: A, organization: B, canceled: true }],
    ["/billing/anything", "checkout=x&organization=y", { name: "billing" }],
    // the plain pages, with one trailing slash allowed
    ["/sync/", "", { name: "sync" }],
    ["/admin", "", { name: "admin" }],
    ["/admin/x", "", { name: "notFound", path: "/admin/x" }],
    ["/nowhere", "", { name: "notFound", path: "/nowhere" }],
  ])("%s ? %s", (path, query, route) => {
    expect(parseRoute(path, query)).toEqual(route);
  });

  test("search keeps only the values it knows", () => {
    expect(
      parseRoute("/search", "q=report&type=pdf&type=spreadsheet&modified=custom&from=2026-01-02&to=2026-1-3&tag=t1&tag=&in=f1&sort=name&archived=1"),
    ).toEqual({ name: "search", q: "report", types: ["pdf"], modified: "custom", from: "2026-01-02", tags: ["t1"], within: "f1", archived: true });
    expect(parseRoute("/search", "modified=week&from=2026-01-02&sort=modified&type=x")).toEqual({ name: "search", modified: "week", sort: "modified" });
    expect(parseRoute("/search", "modified=yesterday&q=")).toEqual({ name: "search" });
  });

  test("a next path survives sign-in and becomes its route again", () => {
    const signIn = parseRoute("/sign-in", `next=${encodeURIComponent(`/files?drive=${A}`)}`);
    expect(signIn).toEqual({ name: "signIn", next: `/files?drive=${A}` });
    expect(parsePathAndQuery(signIn.name === "signIn" ? signIn.next! : "")).toEqual({ name: "files", drive: A });
  });
});

describe("safeNextPath", () => {
  test.each<[string | null, string | undefined]>([
    ["/files?drive=X", "/files?drive=X"],
    ["/", "/"],
    ["/settings/notifications", "/settings/notifications"],
    ["//evil.example/x", undefined],
    ["/\\evil.example", undefined],
    ["/sign-up", undefined],
    ["/sign-in?next=/x", undefined],
    ["https://evil.example/", undefined],
    ["files", undefined],
    ["", undefined],
    [null, undefined],
    // A browser drops tabs and line breaks from an address: "/\t/host" would be "//host".
    ["/\t/evil.example", undefined],
    ["/\n/evil.example", undefined],
  ])("%j → %j", (next, kept) => {
    expect(safeNextPath(next)).toBe(kept);
  });
});

describe("routePath", () => {
  test.each<[Route, string]>([
    [{ name: "home" }, "/"],
    [{ name: "files" }, "/files"],
    [{ name: "files", nodeId: A, select: "s", drive: "d", preview: "p", archived: true, share: "x" }, `/folders/${A}?select=s&drive=d&preview=p&archived=1`],
    [{ name: "files", archived: false }, "/files"],
    [{ name: "help", article: "sync-basics" }, "/help/sync-basics"],
    [{ name: "notFound" }, "/not-found"],
    [{ name: "notFound", path: "/x/y" }, "/x/y"],
    [{ name: "teamDrives", drive: A }, `/drives/${A}`],
    [{ name: "sharedItem", namespaceId: A, rootId: B, nodeId: B, preview: true }, `/shared/${A}/${B}?preview=1`],
    [{ name: "sharedItem", namespaceId: A, rootId: B, nodeId: C, comments: true }, `/shared/${A}/${B}/${C}?comments=1`],
    [{ name: "search", modified: "week", from: "2026-01-02", q: "a b" }, "/search?q=a+b&modified=week"],
    [{ name: "search" }, "/search"],
    [{ name: "trash", nodeId: "n", drive: A }, `/trash/n?drive=${A}`],
    [{ name: "archived", drive: A }, `/archived?drive=${A}`],
    [{ name: "itemLink", slug: "AbCdEfGh12", comments: true }, "/f/AbCdEfGh12?comments=1"],
    [{ name: "audit", event: A }, `/organization/audit?event=${A}`],
    [{ name: "orgMember", userId: "a/b c" }, "/organization/members/a%2Fb%20c"],
    [{ name: "signIn", next: "/files?drive=X" }, "/sign-in?next=%2Ffiles%3Fdrive%3DX"],
    [{ name: "signIn", next: "//evil.example" }, "/sign-in"],
    [{ name: "notificationSettings" }, "/settings/notifications"],
    [{ name: "pay", returnTo: "web", organization: A, checkout: B, transaction: TXN }, `/pay/web/${A}/${B}?_ptxn=${TXN}`],
    [{ name: "pay", returnTo: "web", organization: A }, "/pay"],
    [{ name: "billing", checkout: A, organization: B, canceled: true }, `/billing?checkout=${A}&organization=${B}&canceled=1`],
    [{ name: "checkoutReturn", checkout: A, organization: B }, `/checkout/return?checkout=${A}&organization=${B}`],
    [{ name: "chooseSync" }, "/choose-sync"],
    [{ name: "devices" }, "/devices"],
    // A value can never add a segment.
    [{ name: "trash", nodeId: "../me" }, "/trash/..%2Fme"],
  ])("%j → %s", (route, path) => {
    expect(routePath(route)).toBe(path);
  });

  test("every route but the path-less ones reads back as itself", () => {
    const routes: Route[] = [
      ...ROUTE_NAMES.filter((name) => !["files", "help", "notFound", "teamDrives", "sharedItem", "search", "trash", "archived", "itemLink", "audit", "orgMember", "signIn", "pay", "billing", "checkoutReturn"].includes(name)).map(
        (name) => ({ name }) as Route,
      ),
      { name: "files", nodeId: A, select: B, drive: C, preview: A, archived: true },
      { name: "sharedItem", namespaceId: A, rootId: B, nodeId: C, preview: true, comments: true },
      { name: "search", q: "a&b=c", types: ["pdf", "image"], modified: "custom", from: "2026-01-01", to: "2026-02-01", tags: ["x", "y"], within: A, sort: "modified", archived: true },
      { name: "trash", nodeId: "a b/c", drive: A },
      { name: "teamDrives", drive: "d e" },
      { name: "orgMember", userId: A },
      { name: "signIn", next: "/files?drive=X" },
      { name: "pay", returnTo: "desktop", organization: A, checkout: B, transaction: TXN },
      { name: "checkoutReturn", checkout: A, organization: B, canceled: true },
      { name: "billing", checkout: A, organization: B },
    ];
    for (const route of routes) expect(parsePathAndQuery(routePath(route)), routePath(route)).toEqual(route);
  });

  test("searchRouteQuery writes its keys in order, repeating lists", () => {
    expect(searchRouteQuery({ archived: true, sort: "name", within: "f", tags: ["t1", "t2"], to: "2026-01-09", from: "2026-01-01", modified: "custom", types: ["pdf", "video"], q: "x" })).toBe(
      "q=x&type=pdf&type=video&modified=custom&from=2026-01-01&to=2026-01-09&tag=t1&tag=t2&in=f&sort=name&archived=1",
    );
    expect(payPath({ transaction: "txn a" })).toBe("/pay?_ptxn=txn%20a");
  });
});

describe("paymentReturnUrls", () => {
  const origin = "https://drive.example";
  test.each<[Parameters<typeof paymentReturnUrls>[1], string, string]>([
    [{ returnTo: "desktop", organization: A, checkout: B }, `${origin}/checkout/return?checkout=${B}&organization=${A}`, `${origin}/checkout/return?checkout=${B}&organization=${A}&canceled=1`],
    [{ returnTo: "web", organization: A, checkout: B }, `${origin}/billing?checkout=${B}&organization=${A}`, `${origin}/billing?checkout=${B}&organization=${A}&canceled=1`],
    [{ returnTo: "desktop", organization: A }, `${origin}/billing`, `${origin}/billing`],
    [{}, `${origin}/billing`, `${origin}/billing`],
  ])("%j", (pay, success, cancel) => {
    expect(paymentReturnUrls(origin, pay)).toEqual({ success, cancel });
  });
});

describe("routeForItemLink", () => {
  const file = (extra: Partial<ResolvedItemLink["item"]> = {}): ResolvedItemLink["item"] => ({ id: C, kind: "file", parentId: B, ...extra });
  test.each<[string, ResolvedItemLink, boolean, Route]>([
    ["a member asking for comments", { namespaceId: A, member: true, item: file() }, true, { name: "sharedItem", namespaceId: A, rootId: C, comments: true }],
    ["a share of a folder above the file", { namespaceId: A, member: false, sharedRootId: B, item: file() }, true, { name: "sharedItem", namespaceId: A, rootId: B, nodeId: C, preview: true, comments: true }],
    ["a shared folder itself", { namespaceId: A, member: false, sharedRootId: C, item: file({ kind: "folder" }) }, false, { name: "sharedItem", namespaceId: A, rootId: C }],
    ["the drive's root", { namespaceId: A, member: true, item: { id: A, kind: "folder", parentId: null } }, false, { name: "files", drive: A }],
    ["an archived folder", { namespaceId: A, member: true, item: file({ kind: "folder", archived: true }) }, false, { name: "files", nodeId: C, drive: A, archived: true }],
    ["a file in a folder", { namespaceId: A, member: true, item: file() }, false, { name: "files", nodeId: B, drive: A, select: C, preview: C }],
    ["a file at the drive's top", { namespaceId: A, member: true, item: file({ parentId: A, archived: true }) }, false, { name: "files", drive: A, select: C, preview: C, archived: true }],
  ])("%s", (_, link, comments, route) => {
    expect(routeForItemLink(link, comments)).toEqual(route);
  });
});

describe("a hostile link", () => {
  // "drive" and a trash "nodeId" are taken from the path as they are; the typed client is what
  // keeps them from steering a request to another endpoint.
  test.each([
    ["/trash/..", `drive=${A}`],
    ["/trash/%2e%2e", ""],
    ["/drives/..", ""],
    ["/drives/%2E", ""],
    ["/trash/..%2F..%2Fv1%2Fme", ""],
  ])("%s?%s never reaches the service", async (path, query) => {
    const route = parseRoute(path, query);
    const fetch = vi.fn<(request: Request) => Promise<Response>>();
    const api = createTypedClient({ baseUrl: "http://127.0.0.1:9", fetch });
    const namespaceId = route.name === "teamDrives" ? route.drive! : route.name === "trash" ? (route.drive ?? A) : "";
    const nodeId = route.name === "trash" ? route.nodeId! : A;
    expect(route.name === "teamDrives" || route.name === "trash").toBe(true);
    const failure = await api
      .GET("/v1/namespaces/{namespaceId}/nodes/{nodeId}", { params: { path: { namespaceId, nodeId } } })
      .catch((error: unknown) => error);
    expect((failure as { key?: string }).key).toBe("errors.notFound");
    expect(fetch).not.toHaveBeenCalled();
  });
});
