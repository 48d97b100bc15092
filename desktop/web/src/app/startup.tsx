import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { StrictMode, type ReactElement } from "react";
import { createRoot } from "react-dom/client";
import type { DriveApi } from "../api/client";
import { createQueryClient } from "../api/queryClient";
import { initLocalization, readStoredLocale } from "../i18n/localization";
import { createWorkerChunker } from "../platform/chunker";
import { createDesktopMembers, type DesktopMembers } from "../platform/desktopConfig";
import { createDeviceInfo, loadDeviceInfo, type DeviceInfo } from "../platform/device";
import { API_BASE_URL } from "../platform/settings";
import { createSessionApiClient } from "../session/apiClient";
import { sessionBridge } from "../session/sessionBridge";
import type { SessionBridge } from "../session/types";
import { DesktopApp } from "./DesktopApp";
import { WINDOW_SLOTS, startWindowUpload } from "./shellParts";

export interface StartupParts {
  session: SessionBridge;
  createApi: (session: SessionBridge) => DriveApi;
  createQueryClient: () => QueryClient;
  initLocalization: () => Promise<void>;
  loadDeviceInfo: (device: DeviceInfo) => Promise<unknown>;
  findRoot: () => HTMLElement | null;
  render: (root: HTMLElement, app: ReactElement) => void;
}

const DEFAULT_PARTS: StartupParts = {
  session: sessionBridge,
  createApi: (session) => createSessionApiClient(session, API_BASE_URL),
  createQueryClient,
  initLocalization: () => initLocalization(readStoredLocale()),
  loadDeviceInfo,
  findRoot: () => document.getElementById("root"),
  render: (root, app) => createRoot(root).render(<StrictMode>{app}</StrictMode>),
};

// The desktop build's start, in its fixed order: what the page needs from the native side is
// known before the first render, so the first screen is already the right one.
export async function startDesktop(overrides: Partial<StartupParts> = {}): Promise<DesktopMembers> {
  const parts = { ...DEFAULT_PARTS, ...overrides };
  // 1. The members made once: device defaults, the service client, the chunker, the bridges.
  const members = createDesktopMembers({
    api: parts.createApi(parts.session),
    session: parts.session,
    device: createDeviceInfo(),
    chunker: createWorkerChunker(),
  });
  // 2. The data cache.
  const queryClient = parts.createQueryClient();
  // 3. The language.
  await parts.initLocalization();
  // 4. The session and the device's own name, together.
  await Promise.all([parts.session.init(), parts.loadDeviceInfo(members.device)]);
  // 5. A session that ends takes its cached data with it.
  parts.session.onSignedOut(() => queryClient.clear());
  // 6.
  const root = parts.findRoot();
  if (!root) throw new Error("missing #root");
  // 7.
  parts.render(
    root,
    <QueryClientProvider client={queryClient}>
      <DesktopApp members={members} slots={WINDOW_SLOTS} startUpload={startWindowUpload} />
    </QueryClientProvider>,
  );
  return members;
}
