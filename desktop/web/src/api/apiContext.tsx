import { createContext, useContext, type ReactNode } from "react";
import type { DriveApi } from "./client";

// The service client the shared queries use. The platform record carries the one client of the
// page; its provider hands it down here, so this layer does not depend on the platform's modules.
const ApiContext = createContext<DriveApi | null>(null);

export function ApiProvider({ api, children }: { api: DriveApi; children: ReactNode }) {
  return <ApiContext.Provider value={api}>{children}</ApiContext.Provider>;
}

export function useApi(): DriveApi {
  const api = useContext(ApiContext);
  if (!api) throw new Error("useApi must be used inside <ApiProvider>");
  return api;
}
