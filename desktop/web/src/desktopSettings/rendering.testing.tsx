import { QueryClientProvider } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { vi } from "vitest";
import { createQueryClient } from "../api/queryClient";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { createDesktopBridge, createSyncBridge } from "../platform/bridges";
import { DriveAppProvider, type DriveAppConfig } from "../platform/config";
import { installHostDouble, type HostDouble } from "../platform/testing/hostDouble";

export interface DesktopRendering {
  host: HostDouble;
  reportError: ReturnType<typeof vi.fn<(error: unknown, source: string) => void>>;
  reloadSession: ReturnType<typeof vi.fn<() => Promise<boolean>>>;
}

// Renders `element` inside the window's platform record: the real native tables, talking to a
// stand-in host whose answers the test sets. Without `desktop` the record is a browser's.
export function renderInWindow(element: ReactNode, options: { desktop?: boolean; sync?: boolean; host?: HostDouble } = {}): DesktopRendering {
  const host = options.host ?? installHostDouble();
  const reportError = vi.fn<(error: unknown, source: string) => void>();
  const reloadSession = vi.fn<() => Promise<boolean>>(async () => false);
  const config = {
    platform: options.desktop === false ? "web" : "desktop",
    reportError,
    ...(options.desktop === false ? {} : { desktop: createDesktopBridge({ reportError, reloadSession }) }),
    ...(options.desktop === false || options.sync === false ? {} : { sync: createSyncBridge({ reportError }) }),
  } as unknown as DriveAppConfig;
  render(
    <LocaleProvider>
      <QueryClientProvider client={createQueryClient()}>
        <DriveAppProvider config={config}>{element}</DriveAppProvider>
      </QueryClientProvider>
    </LocaleProvider>,
  );
  return { host, reportError, reloadSession };
}
