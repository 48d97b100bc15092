import type { ReactNode } from "react";
import { ApiProvider } from "../api/apiContext";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { DriveAppProvider, type DriveAppConfig } from "../platform/config";
import { UploadsProvider } from "../upload/uploads";
import { ThemeProvider } from "./ThemeProvider";

// Every screen's providers, outermost first. Motion follows the system's reduced-motion setting
// through the style sheet, which holds the shared duration and curve.
export function AppProviders({ config, children }: { config: DriveAppConfig; children: ReactNode }) {
  return (
    <ThemeProvider>
      <LocaleProvider>
        <DriveAppProvider config={config}>
          <ApiProvider api={config.api}>
            <UploadsProvider chunker={config.chunker}>{children}</UploadsProvider>
          </ApiProvider>
        </DriveAppProvider>
      </LocaleProvider>
    </ThemeProvider>
  );
}
