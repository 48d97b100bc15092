import type { DriveApi } from "../api/client";

// The service's sign-in answer exactly as received. The native side reads `accessToken`,
// `refreshToken`, `expiresIn` (seconds), `deviceId` and `user.id` from it; the page itself keeps
// only `accessToken`, and only in memory.
export type WebSession = {
  accessToken: string;
  refreshToken: string;
  expiresIn: number;
  deviceId?: string;
  user: { id: string } & Record<string, unknown>;
} & Record<string, unknown>;

export type Unsubscribe = () => void;

// The page's view of the native session. Outside the desktop host every operation is inert
// (signed out, no token) so that the same screens run in a plain browser.
export interface SessionBridge {
  // Start-up reconciliation with the native session; runs once, never rejects.
  init(): Promise<void>;
  // Re-reads the native session; the signed-in flag afterwards (false outside the host).
  reload(): Promise<boolean>;
  // The access token cached in memory, or null.
  getAccessToken(): string | null;
  isAuthenticated(): boolean;
  // Single flight: every caller during one refresh gets the same promise. True with a new token,
  // false when the window is now signed out (or, while the native session lives on but the
  // service cannot be reached, false with the window still signed in).
  refresh(): Promise<boolean>;
  // Refreshes only when the cached token expires within 30 s (or its expiry cannot be read).
  ensureFresh(): Promise<boolean>;
  // Hands a fresh sign-in to the native side; rejects with the native error and then changes nothing.
  store(session: WebSession): Promise<void>;
  // Signs out without a reason; never rejects.
  clear(): Promise<void>;
  // Called after every change of token or signed-in flag.
  subscribe(callback: () => void): Unsubscribe;
  // Called with the reason whenever the window is signed out by the session's end (not by `clear`).
  onSignedOut(callback: (reason: string) => void): Unsubscribe;
}

// Transport of the service client: a whole request in, a response out.
export type Transport = (request: Request) => Promise<Response>;

export interface ApiClientOptions {
  baseUrl: string;
  // The page's own fetch unless given.
  fetch?: Transport;
  // The bearer token for the next send, or null for none.
  getAccessToken: () => string | null;
  // After a 401: true when a retry with a new token makes sense.
  onUnauthorized?: () => Promise<boolean>;
  // After a 403 "reauth_required": true when the user confirmed who they are.
  onReauthRequired?: () => Promise<boolean>;
}

export type CreateApiClient = (options: ApiClientOptions) => DriveApi;
