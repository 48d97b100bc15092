import { safeNextPath } from "../routes/paths";
import { isDriveError } from "../api/driveError";

// The address check of the sign-in and sign-up forms: one "@" with text on both sides, a dot in
// the domain, and no white space.
const EMAIL = /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/;

export interface SignInProblems {
  email?: string;
  password?: string;
}

export function signInProblems(email: string, password: string): SignInProblems {
  const problems: SignInProblems = {};
  if (!EMAIL.test(email.trim())) problems.email = "auth.validation.email";
  if (password === "") problems.password = "auth.validation.password";
  return problems;
}

export interface SignUpProblems extends SignInProblems {
  displayName?: string;
}

export const DISPLAY_NAME_MAX = 120;
export const PASSWORD_MIN = 10;
export const PASSWORD_MAX = 256;

// Lengths count characters as the service does (code points), so an Arabic or emoji name is not
// cut short by its UTF-16 length.
const characters = (text: string) => [...text].length;

// The rule every new password follows (sign-up, reset and change).
export function newPasswordProblem(password: string): string | undefined {
  const length = characters(password);
  if (length < PASSWORD_MIN) return "auth.validation.passwordTooShort";
  if (length > PASSWORD_MAX) return "auth.validation.passwordTooLong";
  return undefined;
}

// A reset or change also asks for the new password twice.
export function confirmationProblem(password: string, confirmation: string): string | undefined {
  return password === confirmation ? undefined : "auth.validation.passwordMismatch";
}

export function signUpProblems(displayName: string, email: string, password: string): SignUpProblems {
  const problems: SignUpProblems = {};
  const name = displayName.trim();
  if (name === "") problems.displayName = "auth.validation.name";
  else if (characters(name) > DISPLAY_NAME_MAX) problems.displayName = "auth.validation.nameTooLong";
  if (!EMAIL.test(email.trim())) problems.email = "auth.validation.email";
  const passwordProblem = newPasswordProblem(password);
  if (passwordProblem) problems.password = passwordProblem;
  return problems;
}

// Minutes a locked sign-in waits, from the reply's retry-after seconds.
export function lockedMinutes(retryAfter: number | undefined): number {
  const seconds = retryAfter !== undefined && Number.isFinite(retryAfter) && retryAfter > 0 ? retryAfter : 300;
  return Math.max(1, Math.ceil(seconds / 60));
}

// What a failed sign-in shows: the invalid-credentials text, the locked notice with its minutes,
// or the service error's own text.
export type SignInFailure =
  | { kind: "invalidCredentials" }
  | { kind: "locked"; minutes: number }
  | { kind: "error"; error: unknown };

export function signInFailure(thrown: unknown): SignInFailure {
  if (isDriveError(thrown)) {
    if (thrown.code === "account_locked") return { kind: "locked", minutes: lockedMinutes(thrown.retryAfter) };
    if (thrown.status === 401) return { kind: "invalidCredentials" };
  }
  return { kind: "error", error: thrown };
}

// Second-factor methods this build can use: passkeys never reach the desktop window.
export function usableMethods(methods: readonly string[], passkeysAllowed = false): string[] {
  const usable = [...new Set(methods)].filter((method) => passkeysAllowed || method !== "passkey");
  return usable;
}

export function firstMethod(methods: readonly string[]): string {
  if (methods.includes("passkey")) return "passkey";
  return methods[0] ?? "recovery";
}

export function bareCode(code: string): string {
  return code.replace(/[\s-]/g, "");
}

// Sign-in's second step: recovery codes are 10 characters, the others 6.
export function signInCodeReady(method: string, code: string): boolean {
  return bareCode(code).length >= (method === "recovery" ? 10 : 6);
}

// Re-authentication and settings dialogs accept any code of 6 characters or more, recovery included.
export function confirmCodeReady(code: string): boolean {
  return bareCode(code).length >= 6;
}

export function codePlaceholder(method: string): string {
  return method === "recovery" ? "xxxxx-xxxxx" : "000000";
}

// Where a finished sign-in goes: the pending invitation first, then the page the user came for.
export type AfterSignIn = { to: "invite" } | { to: "next"; path: string } | { to: "home" };

export function afterSignIn(invitationPending: boolean, next: string | null | undefined): AfterSignIn {
  if (invitationPending) return { to: "invite" };
  // Only a path of this page counts: an address elsewhere would hand the freshly signed-in window
  // to another site.
  const path = safeNextPath(next);
  if (path) return { to: "next", path };
  return { to: "home" };
}
