import { useSyncExternalStore } from "react";
import { safeLocalStorage } from "../i18n/localization";
import { invokeCommand, isDesktopHost, listenEvent } from "../platform/host";
import { forgetStoredImpersonation } from "./impersonation";
import { setSignOutReason } from "./signOutReason";
import { readStored, removeStored } from "./storage";
import { isTokenFresh } from "./tokenExpiry";
import type { SessionBridge, Unsubscribe, WebSession } from "./types";

// Where an older release of the page kept the refresh token itself.
export const LEGACY_REFRESH_TOKEN_KEY = "drive.refreshToken";

export interface SessionBridgeInternals extends SessionBridge {
  // Ends the window's session with a reason the sign-in page can show; the native session is left
  // to the native side.
  signOutLocally(reason: string): void;
  // Hands a refresh token left in web storage by an older release to the native side, once.
  adoptLegacyToken(): Promise<void>;
}

export interface SessionBridgeOptions {
  local?: () => Storage | undefined;
  now?: () => number;
}

// Every native session command but `session_store` turns its failure into a neutral value.
async function ask<T>(command: string, args: Record<string, unknown>, fallback: T): Promise<T> {
  try {
    return await invokeCommand<T>(command, args);
  } catch {
    return fallback;
  }
}

function tokenText(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

export function createSessionBridge(options: SessionBridgeOptions = {}): SessionBridgeInternals {
  const local = options.local ?? safeLocalStorage;
  const now = options.now ?? Date.now;

  // Held in memory only; the native side keeps the session itself.
  let accessToken: string | null = null;
  let signedIn = false;
  let inFlight: Promise<boolean> | null = null;
  let initialised = false;
  // Counts native sign-out events, so a refresh can tell whether the native side already ended
  // the session (and said why) while it waited.
  let nativeSignOuts = 0;
  const subscribers = new Set<() => void>();
  const signOutListeners = new Set<(reason: string) => void>();

  const notify = () => {
    for (const subscriber of [...subscribers]) subscriber();
  };

  const signOutLocally = (reason: string) => {
    accessToken = null;
    signedIn = false;
    if (reason !== "signed_out") setSignOutReason(reason);
    for (const listener of [...signOutListeners]) listener(reason);
    notify();
  };

  // While the native side still holds a session, a token it cannot produce means the service is
  // out of reach, not that the user is signed out: the window stays signed in, its requests fail
  // as network failures, and the next `reload` (on "online") or refresh picks the session up again.
  const readNativeSession = async () => {
    let held = await ask("session_has", {}, false);
    let token: string | null = null;
    if (held) {
      token = tokenText(await ask<unknown>("session_token", {}, null));
      if (token === null) held = await ask("session_has", {}, false);
    }
    accessToken = token;
    signedIn = held;
    notify();
  };

  const adoptLegacyToken = async () => {
    const storage = local();
    const legacy = readStored(storage, LEGACY_REFRESH_TOKEN_KEY);
    if (!legacy) return;
    let held: boolean;
    try {
      held = await invokeCommand<boolean>("session_has", {});
    } catch {
      // Kept for the next start, when the native side may answer.
      return;
    }
    if (held !== true) await ask("session_adopt", { refreshToken: legacy }, false);
    removeStored(storage, LEGACY_REFRESH_TOKEN_KEY);
  };

  const refreshOnce = async (): Promise<boolean> => {
    if (!isDesktopHost()) {
      signOutLocally("refresh_failed");
      return false;
    }
    const signOutsBefore = nativeSignOuts;
    const wasSignedIn = signedIn;
    const token = tokenText(await ask<unknown>("session_refresh", { stale: accessToken }, null));
    if (token !== null) {
      accessToken = token;
      signedIn = true;
      notify();
      return true;
    }
    // The native side ended the session and said why; that reason is the one to show.
    if (nativeSignOuts !== signOutsBefore) return false;
    if (await ask("session_has", {}, false)) return false;
    // A window that was not signed in has no session that ended, and nothing to warn about.
    signOutLocally(wasSignedIn ? "refresh_failed" : "signed_out");
    return false;
  };

  const bridge: SessionBridgeInternals = {
    async init() {
      if (initialised || !isDesktopHost()) return;
      initialised = true;
      try {
        await listenEvent<{ reason?: unknown }>("session://signed-out", (event) => {
          nativeSignOuts += 1;
          const reason = event.payload?.reason;
          signOutLocally(typeof reason === "string" && reason !== "" ? reason : "refresh_failed");
        });
      } catch {
        // Without the event the next failed refresh still signs the window out.
      }
      globalThis.addEventListener?.("online", () => void bridge.reload());
      forgetStoredImpersonation();
      const wipe = await ask<unknown>("session_wipe", {}, null);
      if (wipe !== null && wipe !== undefined) {
        signOutLocally("device_wipe");
        return;
      }
      try {
        await adoptLegacyToken();
      } catch {
        // Adoption is a courtesy to older releases; the session is read below either way.
      }
      await readNativeSession();
    },

    async reload() {
      if (!isDesktopHost()) return false;
      await readNativeSession();
      return signedIn;
    },

    getAccessToken: () => accessToken,
    isAuthenticated: () => signedIn,

    refresh() {
      if (inFlight) return inFlight;
      const running = refreshOnce().finally(() => {
        if (inFlight === running) inFlight = null;
      });
      inFlight = running;
      return running;
    },

    async ensureFresh() {
      if (isTokenFresh(accessToken, now())) return true;
      return bridge.refresh();
    },

    async store(session: WebSession) {
      if (isDesktopHost()) await invokeCommand("session_store", { session });
      accessToken = tokenText(session.accessToken);
      signedIn = true;
      setSignOutReason(null);
      notify();
    },

    async clear() {
      accessToken = null;
      signedIn = false;
      // The page shows the sign-in form at once, even while the native side does not answer.
      notify();
      if (isDesktopHost()) await ask("session_clear", {}, null);
    },

    subscribe(callback) {
      subscribers.add(callback);
      return () => void subscribers.delete(callback);
    },

    onSignedOut(callback): Unsubscribe {
      signOutListeners.add(callback);
      return () => void signOutListeners.delete(callback);
    },

    signOutLocally,
    adoptLegacyToken,
  };
  return bridge;
}

// The page's one bridge.
export const sessionBridge: SessionBridgeInternals = createSessionBridge();

export function signOutLocally(reason: string): void {
  sessionBridge.signOutLocally(reason);
}

export function adoptLegacyToken(): Promise<void> {
  return sessionBridge.adoptLegacyToken();
}

export function useAuthenticated(bridge: SessionBridge = sessionBridge): boolean {
  return useSyncExternalStore(bridge.subscribe, bridge.isAuthenticated, bridge.isAuthenticated);
}
