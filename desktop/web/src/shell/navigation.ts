import { navKeyForRoute } from "../routes/pageTitles";
import type { Route, RouteName } from "../routes/route";

export { navKeyForRoute };

export interface NavPage {
  key: RouteName;
  label: string;
  accent: string;
  icon: string;
}

export interface NavSection {
  key: "drive" | "sync" | "notifications" | "settings" | "admin";
  route: RouteName;
  label: string;
  placement: "top" | "bottom";
  // Shown only to platform staff.
  staffOnly?: boolean;
  accent: string;
  icon: string;
  pages: readonly NavPage[];
}

const page = (key: RouteName, label: string, accent: string, icon: string): NavPage => ({ key, label, accent, icon });

// The navigation in display order. A page's key is the name of the route it opens.
export const NAV_SECTIONS: readonly NavSection[] = [
  {
    key: "drive", route: "home", label: "nav.drive", placement: "top", accent: "--vorna-brand-500", icon: "drive",
    pages: [
      page("home", "nav.home", "--vorna-brand-500", "home"),
      page("files", "nav.myFiles", "--vorna-sky-500", "folder"),
      page("teamDrives", "nav.teamDrives", "--vorna-violet-500", "team"),
      page("shared", "nav.shared", "--vorna-teal-500", "share"),
      page("fileRequests", "nav.fileRequests", "--vorna-amber-500", "inbox"),
      page("favorites", "nav.favorites", "--vorna-rose-500", "star"),
      page("recent", "nav.recent", "--vorna-sky-500", "clock"),
      page("documents", "nav.documents", "--vorna-indigo-500", "document"),
      page("trash", "nav.trash", "--vorna-slate-500", "trash"),
      page("archived", "nav.archived", "--vorna-slate-500", "archive"),
    ],
  },
  {
    key: "sync", route: "sync", label: "nav.sync", placement: "top", accent: "--vorna-teal-500", icon: "sync",
    pages: [page("sync", "nav.syncStatus", "--vorna-teal-500", "sync"), page("conflicts", "nav.conflicts", "--vorna-amber-500", "conflict")],
  },
  { key: "notifications", route: "notifications", label: "nav.notifications", placement: "top", accent: "--vorna-rose-500", icon: "bell", pages: [] },
  {
    key: "settings", route: "settings", label: "nav.settings", placement: "bottom", accent: "--vorna-slate-500", icon: "settings",
    pages: [
      page("settings", "nav.general", "--vorna-slate-500", "settings"),
      page("notificationSettings", "nav.notifications", "--vorna-rose-500", "bell"),
      page("devices", "nav.devices", "--vorna-sky-500", "device"),
      page("billing", "nav.billing", "--vorna-amber-500", "card"),
      page("organization", "nav.organization", "--vorna-violet-500", "building"),
      page("audit", "nav.auditLog", "--vorna-indigo-500", "list"),
      page("fileTypes", "nav.fileTypes", "--vorna-teal-500", "shield"),
    ],
  },
  { key: "admin", route: "admin", label: "nav.admin", placement: "bottom", staffOnly: true, accent: "--vorna-indigo-500", icon: "admin", pages: [] },
];

export function sectionForRoute(route: Route): NavSection | undefined {
  const key = navKeyForRoute(route);
  return NAV_SECTIONS.find((section) => section.route === key || section.pages.some((entry) => entry.key === key));
}

export function pageForRoute(route: Route): NavPage | undefined {
  const key = navKeyForRoute(route);
  for (const section of NAV_SECTIONS) {
    const found = section.pages.find((entry) => entry.key === key);
    if (found) return found;
  }
  return undefined;
}

export function visibleSections(staff: boolean): NavSection[] {
  return NAV_SECTIONS.filter((section) => staff || !section.staffOnly);
}
