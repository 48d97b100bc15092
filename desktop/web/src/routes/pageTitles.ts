import type { Route, RouteName } from "./route";

// The navigation entry a route belongs to: detail routes count as their list's entry.
export function navKeyForRoute(route: Route): RouteName {
  switch (route.name) {
    case "sharedItem":
      return "shared";
    case "auditAlerts":
      return "audit";
    case "orgMember":
    case "orgReports":
    case "orgTakedowns":
      return "organization";
    default:
      return route.name;
  }
}

const NAV_LABELS: Partial<Record<RouteName, string>> = {
  home: "nav.home",
  files: "nav.myFiles",
  teamDrives: "nav.teamDrives",
  shared: "nav.shared",
  fileRequests: "nav.fileRequests",
  favorites: "nav.favorites",
  recent: "nav.recent",
  documents: "nav.documents",
  trash: "nav.trash",
  archived: "nav.archived",
  sync: "nav.syncStatus",
  conflicts: "nav.conflicts",
  notifications: "nav.notifications",
  settings: "nav.settings",
  notificationSettings: "nav.notifications",
  devices: "nav.devices",
  billing: "nav.billing",
  organization: "nav.organization",
  audit: "nav.auditLog",
  fileTypes: "nav.fileTypes",
  admin: "nav.admin",
  help: "help.title",
  signIn: "auth.signIn.title",
};

// The dictionary key of a page's heading; pages without an entry of their own carry the product's name.
export function pageTitleKey(route: Route): string {
  return NAV_LABELS[navKeyForRoute(route)] ?? "app.name";
}
