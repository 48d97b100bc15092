// @vitest-environment jsdom
import { QueryClientProvider } from "@tanstack/react-query";
import { renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, test } from "vitest";
import { ApiProvider } from "./apiContext";
import { checkoutPollInterval, checkoutSettled, retryCheckout } from "./checkout";
import { createTypedClient } from "./client";
import { DriveError } from "./driveError";
import { readPages } from "./paging";
import { mergePlans } from "./plans";
import { useMe } from "./queries";
import { createQueryClient } from "./queryClient";
import { fileKeys, keyMentions, organizationKeys, planStateKey } from "./queryKeys";
import { readAncestors, readChildren } from "./reads";

const NS = "0190a5b2-0000-7000-8000-000000000001";
const ROOT = "0190a5b2-0000-7000-8000-0000000000ff";
const id = (n: number) => `0190a5b2-0000-7000-8000-${n.toString(16).padStart(12, "0")}`;

type Handler = (url: URL) => { status?: number; body: unknown };

function service(handler: Handler) {
  const sent: URL[] = [];
  const api = createTypedClient({
    baseUrl: "https://api.test",
    fetch: async (request) => {
      const url = new URL(request.url);
      sent.push(url);
      const { status = 200, body } = handler(url);
      return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
    },
  });
  return { api, sent };
}

describe("reading pages", () => {
  test.each([
    // pages offered, cap → pages read, truncated
    [3, 10, 3, false],
    [10, 10, 10, false],
    [11, 10, 10, true],
    [1_000, 10, 10, true],
  ])("%i pages offered, cap %i → %i read, truncated %s", async (offered, cap, read, truncated) => {
    let calls = 0;
    const listing = await readPages(async (token) => {
      calls += 1;
      const index = token === undefined ? 0 : Number(token);
      return { items: [index], nextPageToken: index + 1 < offered ? String(index + 1) : null };
    }, cap);
    expect(calls).toBe(read);
    expect(listing.items).toEqual(Array.from({ length: read }, (_, index) => index));
    expect(listing.truncated).toBe(truncated);
  });

  test("a token the service already gave ends the reading", async () => {
    let calls = 0;
    const listing = await readPages(async () => {
      calls += 1;
      return { items: [calls], nextPageToken: calls === 1 ? "a" : calls === 2 ? "b" : "a" };
    }, 10_000);
    expect(calls).toBe(3);
    expect(listing).toEqual({ items: [1, 2, 3], truncated: true });
  });

  test("an empty token or a missing item list ends cleanly", async () => {
    await expect(readPages(async () => ({ items: [1], nextPageToken: "" }), 10)).resolves.toEqual({ items: [1], truncated: false });
    await expect(readPages(async () => ({}) as never, 10)).resolves.toEqual({ items: [], truncated: false });
  });
});

describe("the folder listing", () => {
  test("stops after ten pages of 1000 even when the service offers more", async () => {
    const { api, sent } = service((url) => {
      const page = Number(url.searchParams.get("pageToken") ?? "0");
      return { body: { items: Array.from({ length: 1000 }, (_, index) => ({ id: id(page * 1000 + index) })), nextPageToken: String(page + 1) } };
    });
    const listing = await readChildren(api, NS, ROOT);
    expect(sent).toHaveLength(10);
    expect(listing.items).toHaveLength(10_000);
    expect(listing.truncated).toBe(true);
    expect(sent.every((url) => url.searchParams.get("limit") === "1000")).toBe(true);
    expect(sent[0]!.searchParams.has("pageToken")).toBe(false);
    expect(sent[9]!.searchParams.get("pageToken")).toBe("9");
  });

  test.each([
    [{}, ""],
    [{ tag: [] }, ""],
    [{ tag: ["red", "blue"] }, "tag=red&tag=blue"],
    [{ tag: ["x"], sort: "name", order: "asc" }, "tag=x&sort=name&order=asc"],
  ])("filters %j are sent as %j", async (filters, query) => {
    const { api, sent } = service(() => ({ body: { items: [], nextPageToken: null } }));
    await readChildren(api, NS, ROOT, filters);
    const search = new URLSearchParams(sent[0]!.search);
    search.delete("limit");
    expect(search.toString()).toBe(query);
  });

  test("a failed page fails the listing with the service's error", async () => {
    const { api } = service(() => ({ status: 404, body: { code: "not_found" } }));
    await expect(readChildren(api, NS, ROOT)).rejects.toMatchObject({ key: "errors.notFound", status: 404 });
  });
});

describe("ancestors", () => {
  function tree(parents: Record<string, string | null>) {
    return service((url) => {
      const nodeId = url.pathname.split("/").pop()!;
      return { body: { id: nodeId, parentId: parents[nodeId] ?? null, name: nodeId.slice(-2) } };
    });
  }

  test("walks up to the drive's root, nearest last, without the root", async () => {
    const { api, sent } = tree({ [id(3)]: id(2), [id(2)]: id(1), [id(1)]: ROOT });
    const chain = await readAncestors(api, NS, id(3), ROOT);
    expect(chain.map((node) => node.id)).toEqual([id(1), id(2), id(3)]);
    expect(sent).toHaveLength(3);
  });

  test("stops at 32 nodes", async () => {
    const parents: Record<string, string> = {};
    for (let n = 100; n > 1; n -= 1) parents[id(n)] = id(n - 1);
    const { api, sent } = tree(parents);
    const chain = await readAncestors(api, NS, id(100), ROOT);
    expect(chain).toHaveLength(32);
    expect(chain[31]!.id).toBe(id(100));
    expect(sent).toHaveLength(32);
  });

  test("a parent chain that loops ends where it repeats", async () => {
    const { api, sent } = tree({ [id(1)]: id(2), [id(2)]: id(1) });
    const chain = await readAncestors(api, NS, id(1), ROOT);
    expect(chain.map((node) => node.id)).toEqual([id(2), id(1)]);
    expect(sent).toHaveLength(2);
  });

  test("the root itself has no ancestors and asks nothing", async () => {
    const { api, sent } = tree({});
    await expect(readAncestors(api, NS, ROOT, ROOT)).resolves.toEqual([]);
    expect(sent).toHaveLength(0);
  });
});

describe("plans", () => {
  test("the built-in catalogue until the service's arrives", () => {
    expect(mergePlans(undefined).map((plan) => plan.id)).toEqual(["free", "personal", "team", "business"]);
  });

  test("keeps only known plans, each laid over its built-in definition", () => {
    const merged = mergePlans([
      { id: "team", prices: { USD: 600 }, limits: { seats: 50 }, features: { teamDrives: true } },
      { id: "enterprise-x", prices: { USD: 1 } },
      { id: "free", prices: {}, limits: "nonsense" as never },
    ]);
    expect(merged).toEqual([
      { id: "free", prices: {}, limits: {}, features: {} },
      { id: "team", prices: { USD: 600 }, limits: { seats: 50 }, features: { teamDrives: true } },
    ]);
  });
});

describe("checkout watching", () => {
  test.each([
    [0, "open", false, 2_000],
    [29_999, "processing", false, 2_000],
    [30_000, "open", false, 10_000],
    [299_999, undefined, false, 10_000],
    [300_000, "open", false, false],
    [1_000, "complete", false, false],
    [1_000, "expired", false, false],
    [1_000, "failed", false, false],
    [1_000, "open", true, false],
  ] as const)("after %i ms, status %s, failed %s → %s", (elapsed, status, failed, interval) => {
    expect(checkoutPollInterval(elapsed, status, failed)).toBe(interval);
  });

  test.each([
    [0, new DriveError("errors.generic", { status: 500 }), true],
    [1, new DriveError("errors.network"), true],
    [2, new DriveError("errors.generic", { status: 500 }), false],
    [0, new DriveError("errors.notFound", { status: 404 }), false],
  ])("retry after %i failures of %o → %s", (failures, error, retry) => expect(retryCheckout(failures, error)).toBe(retry));

  test.each([["open", false], ["processing", false], ["complete", true], ["canceled", true], [undefined, false]])(
    "status %s settles: %s",
    (status, settled) => expect(checkoutSettled(status)).toBe(settled),
  );
});

describe("keys", () => {
  test("each detailed key begins with its family's key, so invalidation by prefix reaches it", () => {
    const prefix = (short: readonly unknown[], long: readonly unknown[]) => expect(long.slice(0, short.length)).toEqual(short);
    prefix(fileKeys.childrenOf(NS, ROOT), fileKeys.children(NS, ROOT, { tag: ["a"] }));
    prefix(organizationKeys.usage("o"), organizationKeys.myUsage("o"));
    prefix(organizationKeys.usage("o"), organizationKeys.usageHistory("o", 30));
    prefix(organizationKeys.billing("o"), organizationKeys.billing("o", "team:active:5:"));
    prefix(organizationKeys.previews("o"), organizationKeys.preview("o", { seats: 3 }));
    prefix(organizationKeys.all(), organizationKeys.members("o"));
  });

  test("an empty tag list shares the key of no filter", () => {
    expect(fileKeys.children(NS, ROOT, { tag: [] })).toEqual(fileKeys.children(NS, ROOT));
  });

  test("the plan's state joins plan, status, seats and trial end", () => {
    expect(planStateKey({ planId: "team", status: "active", seats: 5, trialEndsAt: null })).toBe("team:active:5:");
  });

  test("keyMentions finds an organization's or its drives' ids anywhere in a key", () => {
    const ids = new Set(["org-1", NS]);
    expect(keyMentions(organizationKeys.members("org-1"), ids)).toBe(true);
    expect(keyMentions(fileKeys.trash(NS), ids)).toBe(true);
    expect(keyMentions(fileKeys.me(), ids)).toBe(false);
  });
});

describe("the data cache", () => {
  test("retries a failed query once, then shows the service's error", async () => {
    const { api, sent } = service(() => ({ status: 500, body: { code: "boom" } }));
    const queryClient = createQueryClient();
    queryClient.setDefaultOptions({ queries: { ...queryClient.getDefaultOptions().queries, retryDelay: 0 } });
    const wrapper = ({ children }: { children: ReactNode }) => (
      <QueryClientProvider client={queryClient}>
        <ApiProvider api={api}>{children}</ApiProvider>
      </QueryClientProvider>
    );
    const { result } = renderHook(() => useMe(), { wrapper });
    await waitFor(() => expect(result.current.isError).toBe(true));
    expect(sent).toHaveLength(2);
    expect(result.current.error).toMatchObject({ key: "errors.generic", status: 500, code: "boom" });
    expect(queryClient.getDefaultOptions().queries?.refetchOnWindowFocus).toBe(false);
  });
});
