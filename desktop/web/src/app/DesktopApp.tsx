import { useCallback, useEffect, useMemo, useReducer, useRef, type ReactNode } from "react";
import { ApiProvider } from "../api/apiContext";
import { ReauthDialog } from "../auth/ReauthDialog";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { DriveAppProvider } from "../platform/config";
import { desktopConfig, type DesktopMembers } from "../platform/desktopConfig";
import { watchDeepLinks } from "../platform/deepLinks";
import { watchDrops } from "../platform/drops";
import { watchNavigation } from "../platform/navigation";
import { useTrayLabels } from "../platform/trayLabels";
import { routePath } from "../routes/paths";
import type { Route, RouteName } from "../routes/route";
import { RouteView, type PageComponent } from "../routes/RouteView";
import { useAuthenticated } from "../session/sessionBridge";
import { ErrorBoundary } from "./ErrorBoundary";
import { RenderFailure } from "./RenderFailure";
import { INITIAL_ROUTE_STATE, routeReducer, shownRoute } from "./shownRoute";

export interface DesktopAppProps {
  members: DesktopMembers;
  // Pages built elsewhere, by route name.
  pages?: Partial<Record<RouteName, PageComponent>>;
  // Queues dropped files for upload. Without it dropped files stay waiting on the native side
  // (which keeps them until taken) rather than being taken and lost.
  startUpload?: (files: File[]) => void;
}

function DropWatcher({ startUpload }: { startUpload: (files: File[]) => void }) {
  const latest = useRef(startUpload);
  latest.current = startUpload;
  useEffect(() => watchDrops((files) => latest.current(files)), []);
  return null;
}

// The window's root: which route shows, the native watchers, and the page of that route.
export function DesktopApp({ members, pages, startUpload }: DesktopAppProps) {
  const signedIn = useAuthenticated(members.session);
  const [state, dispatch] = useReducer(routeReducer, INITIAL_ROUTE_STATE);
  const signedInNow = useRef(signedIn);
  signedInNow.current = signedIn;

  const navigate = useCallback((route: Route) => dispatch({ type: "navigate", route, signedIn: signedInNow.current }), []);
  useEffect(() => watchDeepLinks((route) => dispatch({ type: "deepLink", route })), []);
  useEffect(() => watchNavigation((route) => dispatch({ type: "native", route })), []);
  useTrayLabels();

  const shown = shownRoute(state.current, state.override, signedIn);
  const path = routePath(shown);
  // Rebuilt only when the shown route changes, so screens re-render on navigation only.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const config = useMemo(() => desktopConfig(members, shown, navigate), [members, path, navigate]);

  return (
    <AppProviders config={config} api={members.api}>
      {signedIn && startUpload && <DropWatcher startUpload={startUpload} />}
      {signedIn && <ReauthDialog />}
      <ErrorBoundary resetKey={path} fallback={<RenderFailure />}>
        <RouteView route={shown} {...(pages ? { pages } : {})} />
      </ErrorBoundary>
    </AppProviders>
  );
}

function AppProviders({ config, api, children }: { config: ReturnType<typeof desktopConfig>; api: DesktopMembers["api"]; children: ReactNode }) {
  return (
    <LocaleProvider>
      <DriveAppProvider config={config}>
        <ApiProvider api={api}>{children}</ApiProvider>
      </DriveAppProvider>
    </LocaleProvider>
  );
}
