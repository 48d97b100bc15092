import { useCallback, useEffect, useMemo, useReducer, useRef } from "react";
import { ReauthDialog } from "../auth/ReauthDialog";
import { desktopConfig, type DesktopMembers } from "../platform/desktopConfig";
import { watchDeepLinks } from "../platform/deepLinks";
import { watchDrops } from "../platform/drops";
import { watchNavigation } from "../platform/navigation";
import { useTrayLabels } from "../platform/trayLabels";
import { routePath } from "../routes/paths";
import type { Route, RouteName } from "../routes/route";
import { RouteView, type PageComponent } from "../routes/RouteView";
import { useAuthenticated } from "../session/sessionBridge";
import { AppProviders } from "../shell/AppProviders";
import { ShellSlotsProvider, type ShellSlots } from "../shell/slots";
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
  // What other screens put into the shell's top bar and banner places.
  slots?: ShellSlots;
}

function DropWatcher({ startUpload }: { startUpload: (files: File[]) => void }) {
  const latest = useRef(startUpload);
  latest.current = startUpload;
  useEffect(() => watchDrops((files) => latest.current(files)), []);
  return null;
}

// The window's root: which route shows, the native watchers, and the page of that route.
export function DesktopApp({ members, pages, startUpload, slots }: DesktopAppProps) {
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

  const shellSlots = useMemo<ShellSlots>(() => ({ ...(startUpload ? { startUpload } : {}), ...slots }), [startUpload, slots]);

  return (
    <AppProviders config={config}>
      {signedIn && startUpload && <DropWatcher startUpload={startUpload} />}
      {signedIn && <ReauthDialog />}
      <ErrorBoundary resetKey={path} fallback={<RenderFailure />}>
        <ShellSlotsProvider slots={shellSlots}>
          <RouteView route={shown} {...(pages ? { pages } : {})} />
        </ShellSlotsProvider>
      </ErrorBoundary>
    </AppProviders>
  );
}
