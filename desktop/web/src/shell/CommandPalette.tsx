import { useMutation, useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useState, type KeyboardEvent } from "react";
import { expectData, member } from "../api/driveError";
import type { Namespace, Organization } from "../api/reads";
import { useDateFormatter } from "../format/DateTimeProvider";
import { useLocale, useTranslate } from "../i18n/LocaleProvider";
import { otherLanguage } from "./languageSwitch";
import { useDriveApp } from "../platform/config";
import { parseRoute } from "../routes/parse";
import type { Route } from "../routes/route";
import { rememberTeamDrive } from "./storage";
import { NAV_SECTIONS } from "./navigation";
import { matchesAllWords, moveHighlight, PALETTE_MAX_LENGTH, PALETTE_SEARCH_DELAY_MS } from "./paletteMatch";
import { toggledPreference, useTheme } from "./ThemeProvider";

export type PaletteGroup = "search" | "suggestions" | "saved" | "files" | "recent" | "pages";

export interface PaletteEntry {
  id: string;
  group: PaletteGroup;
  label: string;
  detail?: string | undefined;
  run: () => void;
}

export interface CommandPaletteProps {
  open: boolean;
  onClose: () => void;
  organization: Organization | undefined;
  drive: Namespace | undefined;
  staff: boolean;
  namespaces: readonly Namespace[] | undefined;
  // Opens the system's file chooser for an upload; present when uploads work here and the user
  // may add to the organization's drive.
  onUpload?: (() => void) | undefined;
}

const SAVED_SHOWN = 5;
const FILE_RESULTS = 6;
const NON_FOLDER_TYPES = "document,image,video,audio,pdf,archive,other";

function useDelayed(value: string, delay: number): string {
  const [delayed, setDelayed] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setDelayed(value), delay);
    return () => clearTimeout(timer);
  }, [value, delay]);
  return delayed;
}

const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);

// The search route of a saved search's query: its address query text ("q=…&tag=…"), its members,
// or a bare search text. It goes through the route parser like a typed address, so whatever the
// service stored can only ever open the search page with valid filters.
export function savedSearchRoute(query: unknown): Route {
  const params = new URLSearchParams();
  if (typeof query === "string") {
    const stripped = query.startsWith("?") ? query.slice(1) : query;
    if (stripped.includes("=")) for (const [key, value] of new URLSearchParams(stripped)) params.append(key, value);
    else params.append("q", query);
  } else if (typeof query === "object" && query !== null && !Array.isArray(query)) {
    for (const [key, value] of Object.entries(query)) {
      for (const one of Array.isArray(value) ? value : [value]) {
        if (typeof one === "string" || typeof one === "number" || typeof one === "boolean") params.append(key, String(one));
      }
    }
  }
  return parseRoute("/search", params);
}
const listOf = (answer: unknown): unknown[] => {
  const items = Array.isArray(answer) ? answer : member(answer, "items");
  return Array.isArray(items) ? items : [];
};

export function CommandPalette({ open, ...props }: CommandPaletteProps) {
  return open ? <PaletteDialog {...props} /> : null;
}

function PaletteDialog({ onClose, organization, drive, namespaces, staff, onUpload }: Omit<CommandPaletteProps, "open">) {
  const { t } = useTranslate();
  const { locale, setLocale } = useLocale();
  const { theme, setPreference } = useTheme();
  const { api, navigate } = useDriveApp();
  const dates = useDateFormatter();
  const [input, setInput] = useState("");
  const [highlight, setHighlight] = useState(0);
  const delayed = useDelayed(input, PALETTE_SEARCH_DELAY_MS);
  const settled = delayed === input;
  const trimmed = delayed.trim();
  const organizationId = organization?.id;
  const driveId = drive?.id;

  const suggestions = useQuery({
    queryKey: ["organizations", organizationId ?? "", "search", "suggestions", trimmed, driveId ?? ""],
    queryFn: async ({ signal }) =>
      expectData(
        api.GET("/v1/organizations/{organizationId}/search/suggestions", {
          params: { path: { organizationId: organizationId! }, query: { q: trimmed, namespaceId: driveId! } },
          signal,
        } as never),
      ),
    enabled: Boolean(organizationId && driveId && trimmed),
    staleTime: 10_000,
  });
  const saved = useQuery({
    queryKey: ["organizations", organizationId ?? "", "saved-searches"],
    queryFn: async ({ signal }) =>
      expectData(api.GET("/v1/organizations/{organizationId}/saved-searches", { params: { path: { organizationId: organizationId! } }, signal })),
    enabled: Boolean(organizationId),
  });
  const files = useQuery({
    queryKey: ["search", driveId ?? "", "palette", trimmed],
    queryFn: async ({ signal }) =>
      expectData(
        api.GET("/v1/namespaces/{namespaceId}/search", {
          params: {
            path: { namespaceId: driveId! },
            query: trimmed ? { q: trimmed, limit: FILE_RESULTS } : { sort: "modified", type: NON_FOLDER_TYPES, limit: FILE_RESULTS },
          },
          signal,
        } as never),
      ),
    enabled: Boolean(driveId),
    staleTime: 15_000,
  });
  const history = useMutation({
    mutationFn: async (query: string) =>
      api.POST("/v1/organizations/{organizationId}/search/history", {
        params: { path: { organizationId: organizationId! } },
        body: { query: query.slice(0, PALETTE_MAX_LENGTH) },
      } as never),
  });

  const entries = useMemo(() => {
    const list: PaletteEntry[] = [];
    const close = (action: () => void) => () => {
      onClose();
      action();
    };
    const searchFor = (query: string) =>
      close(() => {
        if (organizationId) history.mutate(query);
        navigate({ name: "search", q: query });
      });
    const typed = input.trim();
    if (typed) list.push({ id: "search", group: "search", label: t("commandPalette.searchFor", { query: typed }), run: searchFor(typed) });
    if (settled && trimmed) {
      for (const suggestion of listOf(suggestions.data)) {
        const kind = member(suggestion, "kind");
        const label = text(member(suggestion, "text"));
        if (kind === "query" && label && label !== trimmed) {
          list.push({ id: `suggestion:${label}`, group: "suggestions", label, run: searchFor(label) });
        }
        const tag = text(member(suggestion, "tag"));
        if (kind === "tag" && tag) {
          list.push({
            id: `tag:${tag}`,
            group: "suggestions",
            label: `${t("search.suggestions.filterTag")}: ${label ?? tag}`,
            run: close(() => navigate({ name: "search", tags: [tag] })),
          });
        }
      }
    }
    if (settled) {
      const savedSearches = listOf(saved.data)
        .map((item) => ({
          id: text(member(item, "id")) ?? "",
          name: text(member(item, "name")) ?? "",
          pinned: member(item, "pinned") === true,
          namespaceId: text(member(item, "namespaceId")),
          query: member(item, "query"),
        }))
        .filter((item) => item.id && (input.trim() ? matchesAllWords(item.name, input) : item.pinned))
        .sort((a, b) => Number(b.pinned) - Number(a.pinned) || a.name.localeCompare(b.name) || a.id.localeCompare(b.id))
        .slice(0, SAVED_SHOWN);
      for (const item of savedSearches) {
        list.push({
          id: `saved:${item.id}`,
          group: "saved",
          label: item.name,
          run: close(() => {
            const savedDrive = namespaces?.find((known) => known.id === item.namespaceId);
            if (savedDrive) rememberTeamDrive(savedDrive.organizationId, savedDrive.kind === "team" ? savedDrive.id : null);
            navigate(savedSearchRoute(item.query));
          }),
        });
      }
      for (const item of listOf(files.data)) {
        const id = text(member(item, "id"));
        const name = text(member(item, "name"));
        if (!id || !name) continue;
        const parentId = text(member(item, "parentId"));
        const isFile = member(item, "kind") !== "folder";
        const path = member(item, "path");
        const folders = Array.isArray(path) ? path.filter((part): part is string => typeof part === "string") : [];
        const driveName = drive?.kind === "personal" ? t("nav.myFiles") : (drive?.name ?? "");
        const updatedAt = text(member(item, "updatedAt"));
        list.push({
          id: `file:${id}`,
          group: trimmed ? "files" : "recent",
          label: name,
          detail: [[driveName, ...folders].join(" / "), updatedAt ? dates.date(updatedAt) : ""].filter(Boolean).join(" · "),
          run: close(() =>
            navigate({
              name: "files",
              ...(parentId && parentId !== drive?.rootNodeId ? { nodeId: parentId } : {}),
              ...(driveId ? { drive: driveId } : {}),
              select: id,
              ...(isFile ? { preview: id } : {}),
            }),
          ),
        });
      }
    }
    const pages: PaletteEntry[] = [];
    for (const section of NAV_SECTIONS) {
      if (section.staffOnly && !staff) continue;
      if (section.pages.length === 0) {
        pages.push({ id: `page:${section.key}`, group: "pages", label: t(section.label), run: close(() => navigate({ name: section.route } as Route)) });
      }
      for (const entry of section.pages) {
        pages.push({ id: `page:${entry.key}`, group: "pages", label: t(entry.label), run: close(() => navigate({ name: entry.key } as Route)) });
      }
    }
    if (onUpload) pages.push({ id: "upload", group: "pages", label: t("commandPalette.upload"), run: close(onUpload) });
    pages.push({ id: "theme", group: "pages", label: t("app.toggleTheme"), run: close(() => setPreference(toggledPreference(theme))) });
    pages.push({ id: "language", group: "pages", label: t("app.switchLanguage"), run: close(() => void setLocale(otherLanguage(locale))) });
    list.push(...pages.filter((entry) => matchesAllWords(entry.label, input)));
    return list;
    // The mutation and the callbacks from providers are stable; the rest are the inputs above.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [input, settled, trimmed, suggestions.data, saved.data, files.data, staff, onUpload, theme, locale, organizationId, driveId, drive, namespaces, t]);

  useEffect(() => setHighlight(0), [input]);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      setHighlight((index) => moveHighlight(index, event.key === "ArrowDown" ? 1 : -1, entries.length));
    } else if (event.key === "Enter") {
      event.preventDefault();
      entries[highlight]?.run();
    } else if (event.key === "Escape") {
      event.preventDefault();
      onClose();
    }
  };

  const searching = !settled || suggestions.isFetching || files.isFetching;
  return (
    <div className="palette-backdrop" onMouseDown={(event) => event.target === event.currentTarget && onClose()}>
      <div role="dialog" aria-modal="true" aria-label={t("commandPalette.title")} className="palette" onKeyDown={onKeyDown}>
        <input
          autoFocus
          className="palette-input"
          dir="auto"
          maxLength={PALETTE_MAX_LENGTH}
          placeholder={t("commandPalette.placeholder")}
          aria-label={t("commandPalette.placeholder")}
          aria-controls="palette-list"
          aria-activedescendant={entries[highlight] ? `palette-${highlight}` : undefined}
          value={input}
          onChange={(event) => setInput(event.target.value.slice(0, PALETTE_MAX_LENGTH))}
        />
        <p className="visually-hidden" aria-live="polite">
          {searching ? t("commandPalette.searching") : ""}
        </p>
        <ul id="palette-list" role="listbox" className="palette-list">
          {entries.map((entry, index) => (
            <li key={entry.id} role="presentation">
              {(index === 0 || entries[index - 1]!.group !== entry.group) && (
                <div className="palette-group" role="presentation">
                  {t(`commandPalette.groups.${entry.group}`)}
                </div>
              )}
              <div
                id={`palette-${index}`}
                role="option"
                aria-selected={index === highlight}
                className="palette-entry"
                data-entry={entry.id}
                onMouseMove={() => setHighlight(index)}
                onClick={entry.run}
              >
                <span>{entry.label}</span>
                {entry.detail && <span className="muted">{entry.detail}</span>}
              </div>
            </li>
          ))}
        </ul>
        {entries.length === 0 && <p className="palette-empty">{t("commandPalette.empty")}</p>}
      </div>
    </div>
  );
}
