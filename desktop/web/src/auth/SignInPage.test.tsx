// @vitest-environment jsdom
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { ApiProvider } from "../api/apiContext";
import { createQueryClient } from "../api/queryClient";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { initLocalization } from "../i18n/localization";
import { createApiClient } from "../session/apiClient";
import { createSessionBridge } from "../session/sessionBridge";
import { setSignOutReason } from "../session/signOutReason";
import { afterSignIn, confirmationProblem, lockedMinutes, signInCodeReady, signInProblems, signUpProblems, usableMethods } from "./signInRules";
import { SignInPage } from "./SignInPage";
import { routeAfterSignIn } from "./SignInRoute";

type Reply = { status: number; body?: unknown };
type Sent = { path: string; body: unknown };

const SESSION = { accessToken: "a.b.c", refreshToken: "r", expiresIn: 900, deviceId: "d", user: { id: "u" } };

function mount(routes: Record<string, (body: Record<string, unknown>) => Reply>, features: unknown = { signup: "closed" }) {
  const sent: Sent[] = [];
  const api = createApiClient({
    baseUrl: "https://api.test",
    getAccessToken: () => null,
    fetch: async (request) => {
      const path = new URL(request.url).pathname;
      const body = request.method === "POST" ? ((await request.json()) as Record<string, unknown>) : {};
      sent.push({ path, body });
      const reply = path === "/v1/auth/features" ? { status: 200, body: features } : (routes[path]?.(body) ?? { status: 404, body: { code: "not_found" } });
      return new Response(reply.body === undefined ? null : JSON.stringify(reply.body), {
        status: reply.status,
        headers: { "Content-Type": "application/json" },
      });
    },
  });
  const bridge = createSessionBridge();
  const signedIn = vi.fn();
  render(
    <LocaleProvider>
      <QueryClientProvider client={createQueryClient()}>
        <ApiProvider api={api}>
          <SignInPage device={{ name: "Test", platform: "linux" }} next="/files" onSignedIn={signedIn} bridge={bridge} invitationPending={false} />
        </ApiProvider>
      </QueryClientProvider>
    </LocaleProvider>,
  );
  return { sent, bridge, signedIn };
}

function fillAndSend(email: string, password: string) {
  fireEvent.change(screen.getByLabelText("Email address"), { target: { value: email } });
  fireEvent.change(screen.getByLabelText("Password"), { target: { value: password } });
  fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
}

beforeAll(async () => {
  await initLocalization("en");
});
beforeEach(() => setSignOutReason(null));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("sign-in rules", () => {
  test.each([
    ["", "", ["auth.validation.email", "auth.validation.password"]],
    ["  rana@example.com ", "x", []],
    ["rana@example", "x", ["auth.validation.email"]],
    ["rana example.com", "x", ["auth.validation.email"]],
    ["@example.com", "x", ["auth.validation.email"]],
    ["rana@example.com", "", ["auth.validation.password"]],
  ])("%j / %j → %j", (email, password, keys) => {
    expect(Object.values(signInProblems(email, password))).toEqual(keys);
  });

  // Lengths in characters: "😀" is two UTF-16 units, "ب" one, and both count once.
  test.each([
    ["", "rana@example.com", "a".repeat(10), ["auth.validation.name"]],
    ["   ", "rana@example.com", "a".repeat(10), ["auth.validation.name"]],
    [` ${"ب".repeat(120)} `, "rana@example.com", "a".repeat(10), []],
    ["😀".repeat(120), "rana@example.com", "😀".repeat(10), []],
    ["ب".repeat(121), "rana@example.com", "a".repeat(10), ["auth.validation.nameTooLong"]],
    ["Rana", "rana@", "a".repeat(9), ["auth.validation.email", "auth.validation.passwordTooShort"]],
    ["Rana", "rana@example.com", "😀".repeat(9), ["auth.validation.passwordTooShort"]],
    ["Rana", "rana@example.com", "😀".repeat(256), []],
    ["Rana", "rana@example.com", "a".repeat(257), ["auth.validation.passwordTooLong"]],
  ])("sign-up %j / %j / %j → %j", (name, email, password, keys) => {
    expect(Object.values(signUpProblems(name, email, password))).toEqual(keys);
  });

  test("a new password needs the same confirmation", () => {
    expect(confirmationProblem("a".repeat(10), "a".repeat(10))).toBeUndefined();
    expect(confirmationProblem("a".repeat(10), "a".repeat(10) + " ")).toBe("auth.validation.passwordMismatch");
  });

  test.each([
    [undefined, 5],
    [61, 2],
    [60, 1],
    [1, 1],
    [0, 5],
    [3600, 60],
  ])("locked for %s s → %s minutes", (seconds, minutes) => expect(lockedMinutes(seconds)).toBe(minutes));

  test.each([
    ["recovery", "abcde-fghi", false],
    ["recovery", "abcde-fghij", true],
    ["totp", "123 45", false],
    ["totp", "123 456", true],
    ["email", "12-34-56", true],
  ])("%s code %j ready: %s", (method, code, ready) => expect(signInCodeReady(method, code)).toBe(ready));

  test("passkeys are never offered in this window", () => {
    expect(usableMethods(["passkey", "totp", "email"])).toEqual(["totp", "email"]);
  });

  test.each([
    [true, "/files", { to: "invite" }],
    [false, "/files?x=1", { to: "next", path: "/files?x=1" }],
    [false, "//evil.example/", { to: "home" }],
    [false, "https://evil.example/", { to: "home" }],
    [false, "/\\evil.example", { to: "home" }],
    [false, "/sign-in?next=/files", { to: "home" }],
    [false, null, { to: "home" }],
  ])("invitation %s, next %j → %j", (invitation, next, target) => expect(afterSignIn(invitation, next)).toEqual(target));

  test.each([
    [{ to: "invite" } as const, { name: "invite" }],
    [{ to: "home" } as const, { name: "home" }],
    [{ to: "next", path: "/help/keyboard-shortcuts" } as const, { name: "help", article: "keyboard-shortcuts" }],
  ])("%j leads to the route %j", (target, route) => expect(routeAfterSignIn(target)).toEqual(route));
});

describe("the sign-in page", () => {
  test("shows the validation texts and sends nothing", async () => {
    const { sent } = mount({});
    fillAndSend("not-an-address", "");
    expect(await screen.findByText("Enter a valid email address")).toBeTruthy();
    expect(screen.getByText("Enter your password")).toBeTruthy();
    expect(sent.filter((record) => record.path === "/v1/auth/login")).toHaveLength(0);
  });

  test("a session is handed over and the page moves on to next", async () => {
    const { sent, bridge, signedIn } = mount({ "/v1/auth/login": () => ({ status: 200, body: SESSION }) });
    setSignOutReason("idle");
    fillAndSend(" rana@example.com ", "pw");
    await waitFor(() => expect(signedIn).toHaveBeenCalledWith({ to: "next", path: "/files" }));
    expect(sent.find((record) => record.path === "/v1/auth/login")!.body).toEqual({
      email: "rana@example.com",
      password: "pw",
      device: { name: "Test", platform: "linux" },
    });
    expect(bridge.getAccessToken()).toBe("a.b.c");
  });

  test.each<[string, Reply, string]>([
    ["a 401", { status: 401, body: { code: "invalid_credentials" } }, "The email address or password is not correct."],
    ["a lock without a time", { status: 429, body: { code: "account_locked" } }, "Too many wrong attempts. Try again in \u20685\u2069 minutes."],
    ["a lock of 61 s", { status: 429, body: { code: "account_locked", retryAfter: 61 } }, "Too many wrong attempts. Try again in \u20682\u2069 minutes."],
  ])("%s shows its text", async (_, reply, text) => {
    mount({ "/v1/auth/login": () => reply });
    fillAndSend("rana@example.com", "pw");
    expect(await screen.findByText(text)).toBeTruthy();
  });

  test("the last sign-out reason is shown until another error takes its place", async () => {
    setSignOutReason("device_revoked");
    mount({ "/v1/auth/login": () => ({ status: 401, body: {} }) });
    expect(screen.getByText("This device was signed out. Sign in again to continue.")).toBeTruthy();
    fillAndSend("rana@example.com", "pw");
    await screen.findByText("The email address or password is not correct.");
    expect(screen.queryByText("This device was signed out. Sign in again to continue.")).toBeNull();
  });

  test.each([
    [{ signup: "open" }, true],
    [{ signup: "invite_only" }, false],
    [{ signup: "closed" }, false],
  ])("features %j: sign-up link %s", async (features, shown) => {
    mount({}, features);
    await screen.findByText("Forgot your password?");
    if (shown) expect(await screen.findByText("Create an account")).toBeTruthy();
    else {
      await act(async () => await new Promise((resolve) => setTimeout(resolve, 20)));
      expect(screen.queryByText("Create an account")).toBeNull();
    }
  });
});

describe("the second step", () => {
  const challenge = (methods: string[]) => () => ({ status: 403, body: { code: "mfa_required", challengeToken: "ch", methods, expiresIn: 300 } });

  test("an e-mailed code: sent, blocked for 60 s, verified, then handed over", async () => {
    const { sent, signedIn } = mount({
      "/v1/auth/login": challenge(["passkey", "email", "recovery"]),
      "/v1/auth/mfa/email": () => ({ status: 204 }),
      "/v1/auth/mfa/verify": () => ({ status: 200, body: SESSION }),
    });
    fillAndSend("rana@example.com", "pw");
    const method = (await screen.findByLabelText("Verification method")) as HTMLSelectElement;
    expect([...method.options].map((option) => option.value)).toEqual(["email", "recovery"]);
    const sendCode = screen.getByRole("button", { name: "Email me a code" }) as HTMLButtonElement;
    fireEvent.click(sendCode);
    await waitFor(() => expect(sendCode.disabled).toBe(true));
    expect(screen.getByText(/You can ask for another code in/)).toBeTruthy();
    const verify = screen.getByRole("button", { name: "Verify" }) as HTMLButtonElement;
    fireEvent.change(screen.getByLabelText("Code"), { target: { value: " 12345 " } });
    expect(verify.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Code"), { target: { value: " 123456 " } });
    fireEvent.click(verify);
    await waitFor(() => expect(signedIn).toHaveBeenCalledWith({ to: "next", path: "/files" }));
    expect(sent.find((record) => record.path === "/v1/auth/mfa/email")!.body).toEqual({ challengeToken: "ch" });
    expect(sent.find((record) => record.path === "/v1/auth/mfa/verify")!.body).toEqual({ challengeToken: "ch", method: "email", code: "123456" });
  });

  test("the resend block ends after 60 s", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    mount({ "/v1/auth/login": challenge(["email"]), "/v1/auth/mfa/email": () => ({ status: 204 }) });
    fillAndSend("rana@example.com", "pw");
    const sendCode = (await screen.findByRole("button", { name: "Email me a code" })) as HTMLButtonElement;
    fireEvent.click(sendCode);
    await waitFor(() => expect(sendCode.disabled).toBe(true));
    await act(async () => void vi.advanceTimersByTime(59_000));
    expect(sendCode.disabled).toBe(true);
    await act(async () => void vi.advanceTimersByTime(2_000));
    expect(sendCode.disabled).toBe(false);
  });

  test("a spent challenge leaves only the way back", async () => {
    mount({
      "/v1/auth/login": challenge(["totp"]),
      "/v1/auth/mfa/verify": () => ({ status: 400, body: { code: "mfa_challenge_invalid" } }),
    });
    fillAndSend("rana@example.com", "pw");
    fireEvent.change(await screen.findByLabelText("Code"), { target: { value: "123456" } });
    fireEvent.click(screen.getByRole("button", { name: "Verify" }));
    expect(await screen.findByText("This sign-in step has expired. Go back and sign in again.")).toBeTruthy();
    expect(screen.getAllByRole("button").map((button) => button.textContent)).toEqual(["Back to sign-in"]);
    fireEvent.click(screen.getByRole("button", { name: "Back to sign-in" }));
    expect(await screen.findByRole("button", { name: "Sign in" })).toBeTruthy();
  });

  test("a challenge without usable methods asks for a recovery code of 10 characters", async () => {
    mount({ "/v1/auth/login": challenge(["passkey"]) });
    fillAndSend("rana@example.com", "pw");
    const code = await screen.findByLabelText("Code");
    expect(code.getAttribute("placeholder")).toBe("xxxxx-xxxxx");
    expect(screen.queryByLabelText("Verification method")).toBeNull();
  });
});
