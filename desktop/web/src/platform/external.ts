import { invokeCommand, isDesktopHost } from "./host";
import type { AppInfo } from "./records";

// Leaves the application for an outside address: the system's default handler in the window
// (the window's grant limits it to http, https, mailto and tel), a new browsing context that
// cannot reach back into this page elsewhere.
export async function openExternal(url: string): Promise<void> {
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
