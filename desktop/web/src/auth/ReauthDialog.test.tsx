// @vitest-environment jsdom
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { ApiProvider } from "../api/apiContext";
import { createTypedClient } from "../api/client";
import { createQueryClient } from "../api/queryClient";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { initLocalization } from "../i18n/localization";
import { isReauthPending, requestReauth, settleReauth } from "../session/reauth";
import { ReauthDialog, reauthBody, reauthMethods } from "./ReauthDialog";

type Sent = { path: string; body: unknown };

function mount(profile: unknown, reauth: (body: Record<string, unknown>) => { status: number; body?: unknown }) {
  const sent: Sent[] = [];
  const api = createTypedClient({
    baseUrl: "https://api.test",
    fetch: async (request) => {
      const path = new URL(request.url).pathname;
      const body = request.method === "POST" ? ((await request.json()) as Record<string, unknown>) : {};
      sent.push({ path, body });
      const reply = path === "/v1/me" ? { status: 200, body: profile } : path === "/v1/me/reauth" ? reauth(body) : { status: 204 };
      return new Response(reply.body === undefined ? null : JSON.stringify(reply.body), { status: reply.status, headers: { "Content-Type": "application/json" } });
    },
  });
  render(
    <LocaleProvider>
      <QueryClientProvider client={createQueryClient()}>
        <ApiProvider api={api}>
          <ReauthDialog />
        </ApiProvider>
      </QueryClientProvider>
    </LocaleProvider>,
  );
  return sent;
}

beforeAll(async () => {
  // jsdom has no modal dialogs; the open attribute is all the form needs here.
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
    this.open = true;
  };
  await initLocalization("en");
});
afterEach(() => {
  cleanup();
  settleReauth(false);
});

describe("the methods the prompt offers", () => {
  test.each([
    [{ mfaEnabled: false, mfaMethods: ["totp"] }, []],
    [{ mfaEnabled: true, mfaMethods: ["totp", "passkey"] }, ["totp", "recovery"]],
    [{ mfaEnabled: true, mfaMethods: ["email", "recovery"] }, ["email", "recovery"]],
    [{ mfaEnabled: true }, ["recovery"]],
    [undefined, []],
  ])("%j → %j", (profile, methods) => expect(reauthMethods(profile)).toEqual(methods));

  test("the body names the method only when one is chosen", () => {
    expect(reauthBody("pw", null, "")).toEqual({ currentPassword: "pw" });
    expect(reauthBody("pw", "totp", " 123456 ")).toEqual({ currentPassword: "pw", mfaMethod: "totp", mfaCode: "123456" });
  });
});

describe("the prompt", () => {
  test("nothing shows until a prompt is pending", () => {
    mount({ id: "u", mfaEnabled: false }, () => ({ status: 200 }));
    expect(screen.queryByRole("dialog", { hidden: true })).toBeNull();
  });

  test("a password confirms it; every waiting request gets the answer", async () => {
    const sent = mount({ id: "u", mfaEnabled: false }, () => ({ status: 200, body: {} }));
    let answers: Promise<boolean[]>;
    act(() => void (answers = Promise.all([requestReauth(), requestReauth()])));
    const confirm = (await screen.findByRole("button", { name: "Confirm", hidden: true })) as HTMLButtonElement;
    expect(confirm.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Current password"), { target: { value: "secret" } });
    fireEvent.click(confirm);
    expect(await answers!).toEqual([true, true]);
    expect(sent.find((record) => record.path === "/v1/me/reauth")!.body).toEqual({ currentPassword: "secret" });
    await waitFor(() => expect(screen.queryByLabelText("Current password")).toBeNull());
  });

  test("a second factor needs a code of 6 characters; a refusal shows until the input changes", async () => {
    const sent = mount({ id: "u", mfaEnabled: true, mfaMethods: ["email"] }, (body) =>
      body.mfaCode === "654321" ? { status: 200, body: {} } : { status: 400, body: { code: "code_invalid" } },
    );
    let answer: Promise<boolean>;
    act(() => void (answer = requestReauth()));
    const method = (await screen.findByLabelText("Second step")) as HTMLSelectElement;
    expect([...method.options].map((option) => option.value)).toEqual(["email", "recovery"]);
    const send = screen.getByRole("button", { name: "Email me a code", hidden: true }) as HTMLButtonElement;
    fireEvent.click(send);
    await waitFor(() => expect(send.disabled).toBe(true));
    fireEvent.change(screen.getByLabelText("Current password"), { target: { value: "secret" } });
    const confirm = screen.getByRole("button", { name: "Confirm", hidden: true }) as HTMLButtonElement;
    fireEvent.change(screen.getByLabelText("Code"), { target: { value: "12-34-5" } });
    expect(confirm.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Code"), { target: { value: "123456" } });
    fireEvent.click(confirm);
    expect(await screen.findByRole("alert", { hidden: true })).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Code"), { target: { value: "654321" } });
    expect(screen.queryByRole("alert", { hidden: true })).toBeNull();
    fireEvent.click(confirm);
    expect(await answer!).toBe(true);
    expect(sent.filter((record) => record.path === "/v1/me/mfa/code")).toHaveLength(1);
    expect(sent.filter((record) => record.path === "/v1/me/reauth").map((record) => record.body)).toEqual([
      { currentPassword: "secret", mfaMethod: "email", mfaCode: "123456" },
      { currentPassword: "secret", mfaMethod: "email", mfaCode: "654321" },
    ]);
  });

  test("cancel answers false", async () => {
    mount({ id: "u", mfaEnabled: false }, () => ({ status: 200 }));
    const answered = vi.fn();
    act(() => void requestReauth().then(answered));
    fireEvent.click(await screen.findByRole("button", { name: "Cancel", hidden: true }));
    await waitFor(() => expect(answered).toHaveBeenCalledWith(false));
    expect(isReauthPending()).toBe(false);
  });
});
