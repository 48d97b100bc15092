import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createSessionBridge, LEGACY_REFRESH_TOKEN_KEY } from "./sessionBridge";
import { installScriptedHost, memoryStorage, tokenWith, type Answer, type ScriptedHost } from "./nativeScript.testing";
import { setSignOutReason, signOutReason } from "./signOutReason";
import { tokenExpiry } from "./tokenExpiry";

let host: ScriptedHost | undefined;

beforeEach(() => setSignOutReason(null));
afterEach(() => {
  host?.remove();
  host = undefined;
});

const fail = (text = "offline") => new Error(text);

describe("start-up", () => {
  test.each<{
    name: string;
    script: Record<string, Answer[]>;
    legacy?: string;
    commands: string[];
    signedIn: boolean;
    token: string | null;
    reason?: string | null;
    legacyLeft?: boolean;
  }>([
    {
      name: "a native session with a token",
      script: { session_wipe: [null], session_has: [true], session_token: ["t1"] },
      commands: ["session_wipe", "session_has", "session_token"],
      signedIn: true,
      token: "t1",
    },
    {
      name: "no native session",
      script: { session_wipe: [null], session_has: [false] },
      commands: ["session_wipe", "session_has"],
      signedIn: false,
      token: null,
    },
    {
      name: "a pending remote wipe: signed out, no other session command",
      script: { session_wipe: ["started"], session_has: [true], session_token: ["t1"] },
      legacy: "old-refresh",
      commands: ["session_wipe"],
      signedIn: false,
      token: null,
      reason: "device_wipe",
      legacyLeft: true,
    },
    {
      name: "a failing wipe query counts as none",
      script: { session_wipe: [fail()], session_has: [true], session_token: ["t1"] },
      commands: ["session_wipe", "session_has", "session_token"],
      signedIn: true,
      token: "t1",
    },
    {
      name: "a legacy token without a native session is adopted and removed",
      script: { session_wipe: [null], session_has: [false, true], session_adopt: [true], session_token: ["t2"] },
      legacy: "old-refresh",
      commands: ["session_wipe", "session_has", "session_adopt", "session_has", "session_token"],
      signedIn: true,
      token: "t2",
      legacyLeft: false,
    },
    {
      name: "a legacy token beside a native session is removed, not adopted",
      script: { session_wipe: [null], session_has: [true], session_token: ["t1"] },
      legacy: "old-refresh",
      commands: ["session_wipe", "session_has", "session_has", "session_token"],
      signedIn: true,
      token: "t1",
      legacyLeft: false,
    },
    {
      name: "a failed adoption still removes the legacy token",
      script: { session_wipe: [null], session_has: [false], session_adopt: [fail("refused")] },
      legacy: "old-refresh",
      commands: ["session_wipe", "session_has", "session_adopt", "session_has"],
      signedIn: false,
      token: null,
      legacyLeft: false,
    },
    {
      name: "an unanswered session query keeps the legacy token for the next start",
      script: { session_wipe: [null], session_has: [fail(), false] },
      legacy: "old-refresh",
      commands: ["session_wipe", "session_has", "session_has"],
      signedIn: false,
      token: null,
      legacyLeft: true,
    },
    {
      name: "service out of reach with an expired token: still signed in, token to come",
      script: { session_wipe: [null], session_has: [true], session_token: [fail("network")] },
      commands: ["session_wipe", "session_has", "session_token", "session_has"],
      signedIn: true,
      token: null,
    },
    {
      name: "the token query ended the native session: signed out",
      script: { session_wipe: [null], session_has: [true, false], session_token: [fail("signed out: device_revoked")] },
      commands: ["session_wipe", "session_has", "session_token", "session_has"],
      signedIn: false,
      token: null,
    },
  ])("$name", async ({ script, legacy, commands, signedIn, token, reason = null, legacyLeft }) => {
    host = installScriptedHost(script);
    const local = memoryStorage(legacy ? { [LEGACY_REFRESH_TOKEN_KEY]: legacy } : {});
    const bridge = createSessionBridge({ local: () => local });
    let told = 0;
    bridge.subscribe(() => (told += 1));
    await bridge.init();
    expect(host.names()).toEqual(commands);
    expect(bridge.isAuthenticated()).toBe(signedIn);
    expect(bridge.getAccessToken()).toBe(token);
    expect(signOutReason()).toBe(reason);
    expect(told).toBeGreaterThan(0);
    if (legacyLeft !== undefined) expect(local.getItem(LEGACY_REFRESH_TOKEN_KEY) !== null).toBe(legacyLeft);
    const adopt = host.calls.find((call) => call.name === "session_adopt");
    if (adopt) expect(adopt.args).toEqual({ refreshToken: "old-refresh" });
  });

  test("a store that refuses every access is taken as empty", async () => {
    host = installScriptedHost({ session_wipe: [null], session_has: [false] });
    const local = memoryStorage({ [LEGACY_REFRESH_TOKEN_KEY]: "x" }, true);
    const bridge = createSessionBridge({ local: () => local });
    await bridge.init();
    expect(host.names()).toEqual(["session_wipe", "session_has"]);
  });

  test("outside the desktop window nothing is sent and the page is signed out", async () => {
    const bridge = createSessionBridge();
    await bridge.init();
    expect(await bridge.reload()).toBe(false);
    expect(await bridge.refresh()).toBe(false);
    expect(signOutReason()).toBe("refresh_failed");
  });

  test("out of reach at start-up: requests wait for the service, and coming back online reads the token", async () => {
    const handlers = new Map<string, () => void>();
    vi.stubGlobal("addEventListener", (name: string, handler: () => void) => handlers.set(name, handler));
    try {
      host = installScriptedHost({ session_wipe: [null], session_has: [true], session_token: [fail("network"), "t9"] });
      const bridge = createSessionBridge({ local: () => memoryStorage() });
      await bridge.init();
      expect([bridge.isAuthenticated(), bridge.getAccessToken()]).toEqual([true, null]);
      handlers.get("online")!();
      await vi.waitFor(() => expect(bridge.getAccessToken()).toBe("t9"));
      expect(bridge.isAuthenticated()).toBe(true);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  test("the native sign-out event signs the window out with its reason; listeners hear it", async () => {
    host = installScriptedHost({ session_wipe: [null], session_has: [true], session_token: ["t1"] });
    const bridge = createSessionBridge({ local: () => memoryStorage() });
    const heard: string[] = [];
    bridge.onSignedOut((reason) => heard.push(reason));
    await bridge.init();
    host.emit("session://signed-out", { reason: "device_revoked" });
    expect(bridge.isAuthenticated()).toBe(false);
    expect(bridge.getAccessToken()).toBeNull();
    expect(signOutReason()).toBe("device_revoked");
    expect(heard).toEqual(["device_revoked"]);
  });
});

describe("refresh", () => {
  async function signedInBridge(script: Record<string, Answer[]>) {
    host = installScriptedHost({ session_wipe: [null], session_has: [true], session_token: ["t1"], ...script });
    const bridge = createSessionBridge({ local: () => memoryStorage() });
    await bridge.init();
    host.calls.length = 0;
    return bridge;
  }

  test("callers during one refresh share it; the stale token goes along", async () => {
    let release!: (token: string) => void;
    const bridge = await signedInBridge({ session_refresh: [() => new Promise((resolve) => (release = resolve)), "t3"] });
    const waiting = [bridge.refresh(), bridge.refresh(), bridge.refresh()];
    await vi.waitFor(() => expect(release).toBeDefined());
    release("t2");
    expect(await Promise.all(waiting)).toEqual([true, true, true]);
    expect(host!.calls).toEqual([{ name: "session_refresh", args: { stale: "t1" } }]);
    expect(bridge.getAccessToken()).toBe("t2");
    // A later refresh is a new one.
    await bridge.refresh();
    expect(host!.names()).toEqual(["session_refresh", "session_refresh"]);
  });

  test.each<{ name: string; script: Record<string, Answer[]>; event?: string; signedIn: boolean; reason: string | null; commands: string[] }>([
    {
      name: "native session gone: signed out as refresh_failed",
      script: { session_refresh: [fail("signed out: refresh_failed")], session_has: [true, false] },
      signedIn: false,
      reason: "refresh_failed",
      commands: ["session_refresh", "session_has"],
    },
    {
      name: "native session lives (service out of reach): still signed in",
      script: { session_refresh: [fail("network")], session_has: [true] },
      signedIn: true,
      reason: null,
      commands: ["session_refresh", "session_has"],
    },
    {
      name: "the native side ended it and said why: its reason stands",
      script: { session_refresh: [fail("signed out: device_revoked")] },
      event: "device_revoked",
      signedIn: false,
      reason: "device_revoked",
      commands: ["session_refresh"],
    },
  ])("a failed refresh when $name", async ({ script, event, signedIn, reason, commands }) => {
    const bridge = await signedInBridge(script);
    if (event) {
      host!.answer("session_refresh", () => {
        host!.emit("session://signed-out", { reason: event });
        return fail("signed out: " + event);
      });
    }
    expect(await bridge.refresh()).toBe(false);
    expect(host!.names()).toEqual(commands);
    expect(bridge.isAuthenticated()).toBe(signedIn);
    expect(signOutReason()).toBe(reason);
  });

  test("a failed refresh in a window that was never signed in leaves no reason to show", async () => {
    host = installScriptedHost({ session_wipe: [null], session_has: [false], session_refresh: [fail("signed out: signed_out")] });
    const bridge = createSessionBridge({ local: () => memoryStorage() });
    await bridge.init();
    expect(await bridge.refresh()).toBe(false);
    expect(signOutReason()).toBeNull();
  });

  const now = 1_900_000_000_000;
  test.each([
    ["expiry 20 s ahead", tokenWith({ exp: (now + 20_000) / 1000 }), 1],
    ["expiry 40 s ahead", tokenWith({ exp: (now + 40_000) / 1000 }), 0],
    ["no payload", tokenWith(null), 1],
    ["a payload that is not JSON", "a.%%%.b", 1],
    ["an exp that is not a number", tokenWith({ exp: "soon" }), 1],
  ])("ensureFresh with %s refreshes %s times", async (_, token, refreshes) => {
    host = installScriptedHost({ session_wipe: [null], session_has: [true], session_token: [token], session_refresh: ["t2"] });
    const bridge = createSessionBridge({ local: () => memoryStorage(), now: () => now });
    await bridge.init();
    expect(await bridge.ensureFresh()).toBe(true);
    expect(host.names().filter((name) => name === "session_refresh")).toHaveLength(refreshes);
  });

  test("tokenExpiry reads URL-safe Base64 without padding", () => {
    // "exp" chosen so the payload's encoding holds both "-" and "_".
    const payload = { exp: 1700000000, sub: "??>>~~" };
    expect(tokenExpiry(tokenWith(payload))).toBe(1_700_000_000_000);
    expect(tokenExpiry(null)).toBeNull();
    expect(tokenExpiry("")).toBeNull();
  });
});

describe("store and clear", () => {
  test("store hands the answer to the native side, then signs in and clears the reason", async () => {
    host = installScriptedHost({ session_store: [null] });
    setSignOutReason("idle");
    const bridge = createSessionBridge();
    const session = { accessToken: "a", refreshToken: "r", expiresIn: 900, deviceId: "d", user: { id: "u" } };
    await bridge.store(session);
    expect(host.calls).toEqual([{ name: "session_store", args: { session } }]);
    expect([bridge.isAuthenticated(), bridge.getAccessToken(), signOutReason()]).toEqual([true, "a", null]);
  });

  test("a refused store rejects and changes nothing", async () => {
    host = installScriptedHost({ session_store: [fail("signed out: device_wipe")] });
    setSignOutReason("idle");
    const bridge = createSessionBridge();
    await expect(bridge.store({ accessToken: "a", refreshToken: "r", expiresIn: 900, user: { id: "u" } })).rejects.toThrow("device_wipe");
    expect([bridge.isAuthenticated(), bridge.getAccessToken(), signOutReason()]).toEqual([false, null, "idle"]);
  });

  test("clear signs out at once even while the native side does not answer", async () => {
    host = installScriptedHost({ session_store: [null], session_clear: [() => new Promise(() => undefined)] });
    const bridge = createSessionBridge();
    await bridge.store({ accessToken: "a", refreshToken: "r", expiresIn: 900, user: { id: "u" } });
    const heard: string[] = [];
    bridge.onSignedOut((reason) => heard.push(reason));
    let shown = false;
    bridge.subscribe(() => (shown = !bridge.isAuthenticated()));
    void bridge.clear();
    expect(shown).toBe(true);
    expect(heard).toEqual([]);
    expect(signOutReason()).toBeNull();
  });

  test("signOutLocally with signed_out records no reason", () => {
    const bridge = createSessionBridge();
    bridge.signOutLocally("signed_out");
    expect(signOutReason()).toBeNull();
    bridge.signOutLocally("idle");
    expect(signOutReason()).toBe("idle");
  });
});
