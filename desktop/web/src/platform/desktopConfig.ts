import type { DriveApi } from "../api/client";
import { routePath } from "../routes/paths";
import type { Route } from "../routes/route";
import type { SessionBridge } from "../session/types";
import { createDesktopBridge, createSyncBridge } from "./bridges";
import { createUnavailableChunker, type Chunker } from "./chunker";
import type { DriveAppConfig, Navigate } from "./config";
import { createDeviceInfo, type DeviceInfo } from "./device";
import { coreInfo, openExternal } from "./external";
import { isDesktopHost } from "./host";
import { reportError } from "./reportError";

// The members made once when the page loads; only `route` and `navigate` change afterwards.
export type DesktopMembers = Omit<DriveAppConfig, "route" | "navigate">;

export function createDesktopMembers(parts: {
  api: DriveApi;
  session: SessionBridge;
  device?: DeviceInfo;
  chunker?: Chunker;
}): DesktopMembers {
  const members: DesktopMembers = {
    api: parts.api,
    session: parts.session,
    device: parts.device ?? createDeviceInfo(),
    platform: "desktop",
    href: (route: Route) => `#${routePath(route)}`,
    coreInfo,
    chunker: parts.chunker ?? createUnavailableChunker(),
    openExternal,
    reportError,
  };
  // Decided once: a page that loads outside the window never gets the native tables.
  if (isDesktopHost()) {
    members.sync = createSyncBridge({ reportError });
    members.desktop = createDesktopBridge({ reportError, reloadSession: () => parts.session.reload() });
  }
  return members;
}

export function desktopConfig(members: DesktopMembers, route: Route, navigate: Navigate): DriveAppConfig {
  return { ...members, route, navigate };
}
