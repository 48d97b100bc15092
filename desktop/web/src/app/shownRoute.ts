import { isPublicRoute, type Route } from "../routes/route";

// The route the window shows, from the route the user is on, a waiting deep link and the session:
// a deep link waits for the session; the session's pages need one; the pages without a session
// are left once signed in.
export function shownRoute(current: Route, override: Route | null, signedIn: boolean): Route {
  if (signedIn) {
    if (override) return override;
    return isPublicRoute(current) ? { name: "home" } : current;
  }
  return isPublicRoute(current) ? current : { name: "signIn" };
}

export interface RouteState {
  current: Route;
  override: Route | null;
}

export const INITIAL_ROUTE_STATE: RouteState = { current: { name: "home" }, override: null };

export type RouteAction =
  | { type: "navigate"; route: Route; signedIn: boolean }
  | { type: "native"; route: Route }
  | { type: "deepLink"; route: Route };

// An in-app navigation away from a shown deep link drops it; a request of the tray or the file
// manager changes only the route underneath it.
export function routeReducer(state: RouteState, action: RouteAction): RouteState {
  switch (action.type) {
    case "navigate": {
      const overrideShown = state.override !== null && action.signedIn;
      return { current: action.route, override: overrideShown ? null : state.override };
    }
    case "native":
      return { ...state, current: action.route };
    case "deepLink":
      return { ...state, override: action.route };
  }
}
