import type { Route } from "../routes/route";
import { scrollToAbout } from "./aboutSection";
import { isDesktopHost, type Unsubscribe } from "./host";
import { subscribeNative } from "./subscription";

// What the tray and the file manager ask the window to show. The payload comes from other
// programs (a file-manager extension names the drive and item), so only text values are taken;
// the typed client checks them again before they reach a service path.
export interface NavigationRequest {
  route: Route;
  then?: () => void;
}

const text = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);

export function navigationRequest(payload: unknown): NavigationRequest | undefined {
  if (typeof payload !== "object" || payload === null) return undefined;
  const fields = payload as Record<string, unknown>;
  switch (fields.route) {
    case "conflicts":
      return { route: { name: "conflicts" } };
    case "chooseSync":
      return { route: { name: "chooseSync" } };
    case "sync":
      return { route: { name: "sync" } };
    case "about":
      return { route: { name: "settings" }, then: scrollToAbout };
    case "files": {
      const route: Route = { name: "files" };
      const drive = text(fields.drive);
      const nodeId = text(fields.nodeId);
      const select = text(fields.select);
      const share = text(fields.share);
      if (drive !== undefined) route.drive = drive;
      if (nodeId !== undefined) route.nodeId = nodeId;
      if (select !== undefined) route.select = select;
      if (share !== undefined) route.share = share;
      return { route };
    }
    default:
      return undefined;
  }
}

// Sets the current route directly; a deep-link override that is shown stays on top of it.
export function watchNavigation(setRoute: (route: Route) => void): Unsubscribe {
  if (!isDesktopHost()) return () => undefined;
  return subscribeNative<unknown>("app://navigate", (payload) => {
    const request = navigationRequest(payload);
    if (!request) return;
    setRoute(request.route);
    request.then?.();
  });
}
