import { afterEach, expect, test } from "vitest";
import { createQueryClient } from "../api/queryClient";
import { createSessionApiClient } from "./apiClient";
import { installScriptedHost, memoryStorage, type ScriptedHost } from "./nativeScript.testing";
import { createSessionBridge } from "./sessionBridge";
import { ORGANIZATION_STORAGE_KEY, signOutUser } from "./signOut";

let host: ScriptedHost | undefined;
afterEach(() => host?.remove());

test.each([
  ["the service answers", async () => new Response(null, { status: 204 })],
  ["the service cannot be reached", async () => Promise.reject(new TypeError("Failed to fetch"))],
  ["the service refuses", async () => new Response('{"code":"server_error"}', { status: 500 })],
])("the user's sign-out when %s: native session cleared, organization and cache forgotten, sign-in shown", async (_, transport) => {
  host = installScriptedHost({ session_wipe: [null], session_has: [true], session_token: ["t1"], session_clear: [null] });
  const bridge = createSessionBridge({ local: () => memoryStorage() });
  await bridge.init();
  const sent: string[] = [];
  const api = createSessionApiClient(bridge, "https://api.test", async (request) => {
    sent.push(`${request.method} ${new URL(request.url).pathname} ${request.headers.get("Authorization")}`);
    return transport();
  });
  const queryClient = createQueryClient();
  queryClient.setQueryData(["me"], { id: "u" });
  const local = memoryStorage({ [ORGANIZATION_STORAGE_KEY]: "o1", "drive.locale": "en" });
  let shown = 0;
  await signOutUser({ api, bridge, queryClient, local, showSignIn: () => (shown += 1) });
  expect(sent[0]).toBe("POST /v1/auth/logout Bearer t1");
  expect(host.names()).toContain("session_clear");
  expect(bridge.isAuthenticated()).toBe(false);
  expect(local.getItem(ORGANIZATION_STORAGE_KEY)).toBeNull();
  expect(local.getItem("drive.locale")).toBe("en");
  expect(queryClient.getQueryData(["me"])).toBeUndefined();
  expect(shown).toBe(1);
});
