import { afterEach, describe, expect, test, vi } from "vitest";
import { DriveError, expectData } from "../api/driveError";
import { createApiClient, createSessionApiClient, isAnonymousPath } from "./apiClient";
import { endImpersonation, startImpersonation } from "./impersonation";
import { installScriptedHost, memoryStorage, type ScriptedHost } from "./nativeScript.testing";
import { isReauthPending, requestReauth, settleReauth, subscribeReauth } from "./reauth";
import { createSessionBridge } from "./sessionBridge";

type Sent = { method: string; path: string; authorization: string | null; body: string };
type Reply = { status: number; body?: unknown };

// A service behind the transport: answers each send from `reply`, recording what was sent.
function service(reply: (sent: Sent, index: number) => Reply | Promise<Reply>) {
  const sent: Sent[] = [];
  const transport = async (request: Request) => {
    const record = {
      method: request.method,
      path: new URL(request.url).pathname,
      authorization: request.headers.get("Authorization"),
      body: request.body ? await request.text() : "",
    };
    sent.push(record);
    const { status, body } = await reply(record, sent.length - 1);
    return new Response(body === undefined ? null : typeof body === "string" ? body : JSON.stringify(body), {
      status,
      headers: { "Content-Type": "application/json" },
    });
  };
  return { sent, transport };
}

let host: ScriptedHost | undefined;
afterEach(() => {
  host?.remove();
  host = undefined;
  settleReauth(false);
  endImpersonation();
});

describe("anonymous paths", () => {
  test.each([
    ["/v1/auth/login", true],
    ["/v1/auth/register", true],
    ["/v1/auth/refresh", true],
    ["/v1/public/status", true],
    ["/v1/auth/logout", false],
    ["/v1/me", false],
    ["/v1/publicity", false],
  ])("%s anonymous: %s", (path, anonymous) => expect(isAnonymousPath(path)).toBe(anonymous));

  test("a 401 at sign-in carries no token and asks for no refresh", async () => {
    const { sent, transport } = service(() => ({ status: 401, body: { code: "invalid_credentials" } }));
    const onUnauthorized = vi.fn(async () => true);
    const api = createApiClient({ baseUrl: "https://api.test", fetch: transport, getAccessToken: () => "t1", onUnauthorized });
    const answer = await api.POST("/v1/auth/login", { body: { email: "a@b.c", password: "x" } });
    expect(answer.response.status).toBe(401);
    expect(sent).toHaveLength(1);
    expect(sent[0]!.authorization).toBeNull();
    expect(onUnauthorized).not.toHaveBeenCalled();
  });
});

describe("401 and refresh", () => {
  test("three 401s during one refresh: one native refresh, each request sent twice with the new token", async () => {
    host = installScriptedHost({ session_wipe: [null], session_has: [true], session_token: ["old"] });
    const bridge = createSessionBridge({ local: () => memoryStorage() });
    await bridge.init();
    let release!: (token: string) => void;
    host.answer("session_refresh", () => new Promise((resolve) => (release = resolve)));
    // The first sends of all three fail; the retries of the first two succeed, the third's is refused again.
    const { sent, transport } = service((record) => {
      if (record.authorization === "Bearer old") return { status: 401, body: { code: "unauthorized" } };
      return record.path === "/v1/namespaces" ? { status: 401, body: { code: "unauthorized" } } : { status: 200, body: { ok: record.path } };
    });
    const api = createSessionApiClient(bridge, "https://api.test", transport);
    const meCall = api.GET("/v1/me");
    const organizationsCall = api.GET("/v1/organizations");
    const namespacesCall = api.GET("/v1/namespaces");
    await vi.waitFor(() => expect(release).toBeDefined());
    await vi.waitFor(() => expect(sent).toHaveLength(3));
    release("new");
    const [me, organizations, namespaces] = [await meCall, await organizationsCall, await namespacesCall];
    expect(host.names().filter((name) => name === "session_refresh")).toHaveLength(1);
    expect(sent.map((record) => `${record.path} ${record.authorization}`).sort()).toEqual(
      [
        "/v1/me Bearer old", "/v1/organizations Bearer old", "/v1/namespaces Bearer old",
        "/v1/me Bearer new", "/v1/organizations Bearer new", "/v1/namespaces Bearer new",
      ].sort(),
    );
    expect([me.response.status, organizations.response.status, namespaces.response.status]).toEqual([200, 200, 401]);
    await expect(expectData(namespaces)).rejects.toMatchObject({ status: 401 });
  });

  test("a request body is sent again whole on the retry", async () => {
    const { sent, transport } = service((_, index) => (index === 0 ? { status: 401 } : { status: 200, body: {} }));
    let token = "old";
    const api = createApiClient({
      baseUrl: "https://api.test",
      fetch: transport,
      getAccessToken: () => token,
      onUnauthorized: async () => ((token = "new"), true),
    });
    await api.POST("/v1/me/reauth", { body: { currentPassword: "secret" } });
    expect(sent.map((record) => [record.authorization, record.body])).toEqual([
      ["Bearer old", '{"currentPassword":"secret"}'],
      ["Bearer new", '{"currentPassword":"secret"}'],
    ]);
  });

  test("a refresh that signs out: the first 401 reaches the caller, sent once", async () => {
    const refreshed = false;
    const { sent, transport } = service(() => ({ status: 401 }));
    const api = createApiClient({ baseUrl: "https://api.test", fetch: transport, getAccessToken: () => null, onUnauthorized: async () => refreshed });
    const answer = await api.GET("/v1/me");
    expect([answer.response.status, sent.length, sent[0]!.authorization]).toEqual([401, 1, null]);
  });

  test("a refresh that fails while the native session lives: the request fails as a network failure", async () => {
    host = installScriptedHost({ session_wipe: [null], session_has: [true], session_token: ["old"], session_refresh: [new Error("offline")] });
    const bridge = createSessionBridge({ local: () => memoryStorage() });
    await bridge.init();
    const { sent, transport } = service(() => ({ status: 401 }));
    const api = createSessionApiClient(bridge, "https://api.test", transport);
    await expect(expectData(api.GET("/v1/me"))).rejects.toMatchObject({ key: "errors.network", status: 0 });
    expect(sent).toHaveLength(1);
    expect(bridge.isAuthenticated()).toBe(true);
  });

  test("a transport failure reaches the caller and nothing is retried", async () => {
    const onUnauthorized = vi.fn(async () => true);
    const api = createApiClient({
      baseUrl: "https://api.test",
      fetch: async () => Promise.reject(new TypeError("Failed to fetch")),
      getAccessToken: () => "t",
      onUnauthorized,
    });
    await expect(expectData(api.GET("/v1/me"))).rejects.toMatchObject({ key: "errors.network" });
    expect(onUnauthorized).not.toHaveBeenCalled();
  });
});

describe("403 and re-authentication", () => {
  test.each<{ name: string; first: Reply; answer?: boolean; prompted: boolean; sends: number; status: number }>([
    { name: "forbidden: no prompt", first: { status: 403, body: { code: "forbidden" } }, prompted: false, sends: 1, status: 403 },
    { name: "a body that is not JSON: no prompt", first: { status: 403, body: "reauth_required" }, prompted: false, sends: 1, status: 403 },
    { name: "a JSON array: no prompt", first: { status: 403, body: [{ code: "reauth_required" }] }, prompted: false, sends: 1, status: 403 },
    { name: "reauth_required, cancelled: the first 403", first: { status: 403, body: { code: "reauth_required" } }, answer: false, prompted: true, sends: 1, status: 403 },
    { name: "reauth_required, confirmed: sent again", first: { status: 403, body: { code: "reauth_required" } }, answer: true, prompted: true, sends: 2, status: 200 },
  ])("$name", async ({ first, answer, prompted, sends, status }) => {
    host = installScriptedHost({ session_wipe: [null], session_has: [true], session_token: ["t1"] });
    const bridge = createSessionBridge({ local: () => memoryStorage() });
    await bridge.init();
    const { sent, transport } = service((_, index) => (index === 0 ? first : { status: 200, body: {} }));
    const api = createSessionApiClient(bridge, "https://api.test", transport);
    const call = api.DELETE("/v1/me/devices/{deviceId}", { params: { path: { deviceId: "0190a5b2-0000-7000-8000-000000000001" } } });
    if (prompted) {
      await vi.waitFor(() => expect(isReauthPending()).toBe(true));
      settleReauth(answer!);
    }
    const result = await call;
    expect(isReauthPending()).toBe(false);
    expect([result.response.status, sent.length]).toEqual([status, sends]);
    // The caller still reads the body the middleware looked at.
    if (status === 403 && typeof first.body === "object") expect(result.error).toEqual(first.body);
  });

  test("requests meeting the demand together share one prompt and each retries once", async () => {
    const seen = new Map<string, number>();
    const { sent, transport } = service((record) => {
      const count = (seen.get(record.path) ?? 0) + 1;
      seen.set(record.path, count);
      return count === 1 ? { status: 403, body: { code: "reauth_required" } } : { status: 200, body: {} };
    });
    let prompts = 0;
    const stop = subscribeReauth(() => void (isReauthPending() && prompts++));
    const api = createApiClient({ baseUrl: "https://api.test", fetch: transport, getAccessToken: () => "t", onReauthRequired: requestReauth });
    const calls = [api.POST("/v1/me/mfa/code", { body: {} }), api.POST("/v1/me/password", { body: {} as never })];
    await vi.waitFor(() => expect(sent).toHaveLength(2));
    await vi.waitFor(() => expect(isReauthPending()).toBe(true));
    settleReauth(true);
    const results = await Promise.all(calls);
    stop();
    expect(prompts).toBe(1);
    expect(results.map((result) => result.response.status)).toEqual([200, 200]);
    expect(sent).toHaveLength(4);
  });
});

test("the confirmation itself never waits for a prompt", async () => {
  const { sent, transport } = service(() => ({ status: 403, body: { code: "reauth_required" } }));
  const api = createApiClient({ baseUrl: "https://api.test", fetch: transport, getAccessToken: () => "t", onReauthRequired: requestReauth });
  const answer = await api.POST("/v1/me/reauth", { body: { currentPassword: "x" } });
  expect([answer.response.status, sent.length, isReauthPending()]).toEqual([403, 1, false]);
});

describe("impersonation", () => {
  const grant = (endsAt: string) => ({
    id: "g1", token: "support", organizationId: "o", organizationName: "Org", memberName: "M", memberEmail: "m@x",
    endsAt, returnOrganizationId: "o0",
  });

  test("requests carry the grant's token; a 401 ends the grant and is not retried", async () => {
    const bridge = createSessionBridge();
    const refresh = vi.spyOn(bridge, "refresh");
    const { sent, transport } = service(() => ({ status: 401 }));
    const api = createSessionApiClient(bridge, "https://api.test", transport);
    expect(startImpersonation(grant(new Date(Date.now() + 60_000).toISOString()))).toBe(true);
    const answer = await api.GET("/v1/me");
    expect([answer.response.status, sent.length, sent[0]!.authorization]).toEqual([401, 1, "Bearer support"]);
    expect(refresh).not.toHaveBeenCalled();
    await api.GET("/v1/me");
    expect(sent[1]!.authorization).toBeNull();
  });

  test("a grant past its end is dropped before the token is chosen, and never stored", async () => {
    const stored = memoryStorage({ "drive.impersonation": JSON.stringify(grant("2999-01-01T00:00:00Z")) });
    vi.stubGlobal("sessionStorage", stored);
    try {
      expect(startImpersonation(grant(new Date(Date.now() - 1).toISOString()))).toBe(false);
      const bridge = createSessionBridge();
      const { sent, transport } = service(() => ({ status: 200, body: {} }));
      const api = createSessionApiClient(bridge, "https://api.test", transport);
      startImpersonation(grant(new Date(Date.now() + 60_000).toISOString()));
      expect(stored.getItem("drive.impersonation")).not.toBeNull();
      vi.useFakeTimers({ now: Date.now() + 120_000 });
      await api.GET("/v1/me");
      vi.useRealTimers();
      expect(sent[0]!.authorization).toBeNull();
      // Ending it removes the copy an older release left behind.
      expect(stored.getItem("drive.impersonation")).toBeNull();
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });
});

test("a refusal made before sending stays a refusal", async () => {
  const { sent, transport } = service(() => ({ status: 200 }));
  const api = createApiClient({ baseUrl: "https://api.test", fetch: transport, getAccessToken: () => "t", onUnauthorized: async () => true });
  await expect(expectData(api.GET("/v1/me/devices/{deviceId}" as "/v1/me", { params: { path: { deviceId: ".." } } } as never))).rejects.toBeInstanceOf(DriveError);
  expect(sent).toHaveLength(0);
});
