import { createContext, useContext, type ReactNode } from "react";
import type { DriveApi } from "../api/client";
import type { Route } from "../routes/route";
import type { SessionBridge } from "../session/types";
import type { DesktopBridge, ReportError, SyncBridge } from "./bridges";
import type { Chunker } from "./chunker";
import type { DeviceInfo } from "./device";
import type { AppInfo } from "./records";

export type Navigate = (route: Route, options?: { replace?: boolean }) => void;

// What differs between the desktop window and a browser, in one record every screen reads.
export interface DriveAppConfig {
  api: DriveApi;
  session: SessionBridge;
  device: DeviceInfo;
  platform: "desktop" | "web";
  route: Route;
  navigate: Navigate;
  href: (route: Route) => string;
  coreInfo: () => Promise<AppInfo | null>;
  chunker: Chunker;
  sync?: SyncBridge;
  desktop?: DesktopBridge;
  openExternal: (url: string) => Promise<void>;
  reportError: ReportError;
}

const DriveAppContext = createContext<DriveAppConfig | null>(null);

export function DriveAppProvider({ config, children }: { config: DriveAppConfig; children: ReactNode }) {
  return <DriveAppContext.Provider value={config}>{children}</DriveAppContext.Provider>;
}

export function useDriveApp(): DriveAppConfig {
  const config = useContext(DriveAppContext);
  if (!config) throw new Error("useDriveApp must be used inside <DriveAppProvider>");
  return config;
}

// For parts that also render outside the provider (error pages, previews).
export function useOptionalDriveApp(): DriveAppConfig | null {
  return useContext(DriveAppContext);
}
