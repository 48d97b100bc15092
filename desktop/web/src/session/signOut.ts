import type { QueryClient } from "@tanstack/react-query";
import type { DriveApi } from "../api/client";
import { safeLocalStorage } from "../i18n/localization";
import { removeStored } from "./storage";
import type { SessionBridge } from "./types";

export const ORGANIZATION_STORAGE_KEY = "drive.organization";

export interface SignOutParts {
  api: DriveApi;
  bridge: SessionBridge;
  queryClient: QueryClient;
  // Shows the sign-in page.
  showSignIn: () => void;
  local?: Storage | undefined;
}

// The user's own sign-out: the service is told first, but whatever it answers (or if it cannot be
// reached) the window and the native side are signed out.
export async function signOutUser({ api, bridge, queryClient, showSignIn, local = safeLocalStorage() }: SignOutParts): Promise<void> {
  try {
    await api.POST("/v1/auth/logout", { body: {} });
  } catch {
    // Signed out locally all the same.
  }
  await bridge.clear();
  removeStored(local, ORGANIZATION_STORAGE_KEY);
  queryClient.clear();
  showSignIn();
}
