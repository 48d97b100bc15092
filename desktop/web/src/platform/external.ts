import { invokeCommand, isDesktopHost } from "./host";
import type { AppInfo } from "./records";

// The kinds of address that may leave the application: the window's grant allows the same four
// to the system's handler, and a browser gets no script or data address in a new context either.
const OUTSIDE_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);

function outsideAddress(url: string): boolean {
  try {
    return OUTSIDE_SCHEMES.has(new URL(url).protocol);
  } catch {
    return false;
  }
}

// Leaves the application for an outside address: the system's default handler in the window,
// a new browsing context that cannot reach back into this page elsewhere.
export async function openExternal(url: string): Promise<void> {
  if (!outsideAddress(url)) throw new Error(`Not allowed to open url ${url}`);
  if (isDesktopHost()) {
    await invokeCommand("plugin:opener|open_url", { url });
    return;
  }
  globalThis.open?.(url, "_blank", "noopener");
}

export async function coreInfo(): Promise<AppInfo | null> {
  if (!isDesktopHost()) return null;
  return invokeCommand<AppInfo>("app_info");
}
