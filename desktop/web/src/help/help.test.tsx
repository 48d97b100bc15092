// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, test } from "vitest";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { initLocalization } from "../i18n/localization";
import { HelpPage, helpLook } from "./HelpPage";
import { HELP_ARTICLES, normalizeHelpText, searchHelp } from "./search";

afterEach(cleanup);
beforeAll(() => initLocalization("ar"));

// Slugs, English titles and section headings (null: a section without a heading).
const TABLE: [string, string, (string | null)[]][] = [
  ["getting-started", "Getting started with Tarvik Drive", ["Home and the menu", "Organizations", "Date and time"]],
  ["uploading-and-sync", "Uploading files and syncing your computer", ["Your default upload folder", "Uploading on the web", "The desktop app", "Conflicts"]],
  ["sharing", "Sharing files and folders", ["Links for people who already have access", "Share with people", "Share with a link", "Stop sharing"]],
  ["file-requests", "Collecting files with file requests", [null, "Create a request", "What uploaders see", "Where files go", "Manage your requests", "Notifications"]],
  ["security-and-2fa", "Security and two-step verification", ["Turn on two-step verification", "Recovery codes", "Passwords and sign-ins"]],
  ["plans-and-billing", "Plans, billing and storage", ["Your plan", "Upgrade, change or cancel", "When storage fills up"]],
  ["favorites-recent-and-tags", "Favorites, recent files and tags", ["Archive", "Favorites", "Recent", "Tags and the tag filter"]],
  ["trash-and-restoring", "Trash, restoring and automatic deletion", ["Deleting a folder with files in it", "Restoring", "How long the trash keeps items", "Legal hold"]],
  ["searching", "Searching names and the words inside files", ["Names and words inside files", "Suggestions and recent searches", "Saved searches", "For owners and admins"]],
  ["camera-backup", "Backing up photos and videos from your phone", ["Turning it on", "Where your photos go", "When it runs", "Duplicates, edits and a new phone", "Storage and privacy", "Freeing up space on your phone"]],
  ["files-on-demand", "Files on demand in Finder", ["Turn it on", "Opening, saving and pasting", "Keep downloaded and Remove download", "On Windows", "Good to know"]],
  ["audit-log", "Audit log and alert rules", ["What the audit log records", "Who can see it", "Finding events", "Exporting", "How long events are kept", "Alert rules"]],
  ["keyboard-shortcuts", "Keyboard shortcuts", ["In a folder", "When shortcuts are off"]],
];

const SHORTCUTS = [
  ["⌘/Ctrl + K", "Open the command palette"], ["⌘/Ctrl + A", "Select all"], ["Esc", "Clear the selection"],
  ["Enter", "Open the selected item"], ["F2", "Rename"], ["Delete / Backspace", "Move to the trash"],
  ["D", "Download the selection"], ["S", "Star or unstar"], ["Shift + N", "New folder"], ["U", "Upload files"],
  ["?", "Show the shortcuts"],
];

describe("the articles", () => {
  test("English has the slugs, titles and headings in their order", () => {
    expect(HELP_ARTICLES.en.map((article) => [article.slug, article.title, article.sections.map((section) => section.heading ?? null)])).toEqual(TABLE);
  });

  test("both languages have the same slugs, sections, steps and shortcut rows, and 8 to 15 keywords", () => {
    expect(HELP_ARTICLES.ar.map((article) => article.slug)).toEqual(HELP_ARTICLES.en.map((article) => article.slug));
    HELP_ARTICLES.ar.forEach((arabic, index) => {
      const english = HELP_ARTICLES.en[index]!;
      expect(arabic.sections.map((section) => [Boolean(section.heading), section.steps?.length ?? 0, section.shortcuts?.map((row) => row.keys) ?? []]), arabic.slug).toEqual(
        english.sections.map((section) => [Boolean(section.heading), section.steps?.length ?? 0, section.shortcuts?.map((row) => row.keys) ?? []]),
      );
      for (const article of [arabic, english]) {
        expect(article.keywords.length, `${article.slug} keywords`).toBeGreaterThanOrEqual(8);
        expect(article.keywords.length, `${article.slug} keywords`).toBeLessThanOrEqual(15);
        expect(article.sections.every((section) => section.paragraphs.length > 0)).toBe(true);
      }
    });
  });

  test("only the keyboard shortcuts have a shortcuts table, with its 11 rows", () => {
    const withShortcuts = HELP_ARTICLES.en.filter((article) => article.sections.some((section) => section.shortcuts));
    expect(withShortcuts.map((article) => article.slug)).toEqual(["keyboard-shortcuts"]);
    expect(withShortcuts[0]!.sections[0]!.shortcuts!.map((row) => [row.keys, row.action])).toEqual(SHORTCUTS);
  });

  test("slugs without their own look borrow getting-started's", () => {
    expect(helpLook("camera-backup")).toEqual(helpLook("getting-started"));
    expect(helpLook("sharing")).not.toEqual(helpLook("getting-started"));
  });
});

describe("searchHelp", () => {
  test.each([
    ["أَحْمَدُ", "احمد"],
    ["إدارة المؤسسة", "اداره الموسسه"],
    ["ئ ى", "ي ي"],
    ["مستشفى ـــ", "مستشفي "],
    ["٢٠٢٦", "2026"],
    ["Ｓｈａｒｅ", "share"],
  ])("normalizes %j → %j", (text, normalized) => expect(normalizeHelpText(text)).toBe(normalized));

  test("an Arabic word finds the same articles with and without the definite article", () => {
    const withArticle = searchHelp(HELP_ARTICLES.ar, "المشاركة").map((result) => result.article.slug);
    const without = searchHelp(HELP_ARTICLES.ar, "مشاركة").map((result) => result.article.slug);
    expect(withArticle).toContain("sharing");
    expect(without).toEqual(withArticle);
  });

  test("a query with one matching and one unmatched word finds nothing", () => {
    expect(searchHelp(HELP_ARTICLES.en, "sharing zebra")).toEqual([]);
    expect(searchHelp(HELP_ARTICLES.en, "sharing")).not.toEqual([]);
  });

  test("the English query shortcuts finds only the keyboard shortcuts", () => {
    expect(searchHelp(HELP_ARTICLES.en, "shortcuts").map((result) => result.article.slug)).toEqual(["keyboard-shortcuts"]);
  });

  test("scores title 5, keywords 3, summary 2, body 1, and breaks ties by slug", () => {
    const articles = [
      { slug: "b", title: "x", summary: "", keywords: [], sections: [{ paragraphs: ["alpha here"] }] },
      { slug: "a", title: "x", summary: "", keywords: [], sections: [{ paragraphs: ["and alpha"] }] },
      { slug: "c", title: "Alpha", summary: "alpha", keywords: ["alpha"], sections: [{ paragraphs: ["none"] }] },
    ];
    expect(searchHelp(articles, "alpha").map((result) => [result.article.slug, result.score, result.snippet])).toEqual([
      ["c", 10, "alpha"],
      ["a", 1, "and alpha"],
      ["b", 1, "alpha here"],
    ]);
  });

  test.each([[""], ["   "], ["?!…"]])("the query %j has no words and no results", (query) => {
    expect(searchHelp(HELP_ARTICLES.en, query)).toEqual([]);
  });
});

describe("HelpPage", () => {
  test("shows the grid, opens an article, and goes back", async () => {
    await initLocalization("en");
    render(
      <LocaleProvider storage={undefined}>
        <HelpPage />
      </LocaleProvider>,
    );
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Help centre");
    expect(screen.getAllByRole("listitem")).toHaveLength(13);
    fireEvent.click(screen.getByText("Keyboard shortcuts"));
    expect(screen.getAllByRole("term")).toHaveLength(11);
    expect(screen.getByText("⌘/Ctrl + K").getAttribute("dir")).toBe("ltr");
    fireEvent.click(screen.getByText("All guides"));
    expect(screen.getAllByRole("listitem")).toHaveLength(13);
    await initLocalization("ar");
  });

  test("searches, and names the trimmed query when nothing matches", async () => {
    await initLocalization("en");
    render(
      <LocaleProvider storage={undefined}>
        <HelpPage article="sharing" />
      </LocaleProvider>,
    );
    const field = screen.getByRole("searchbox");
    fireEvent.change(field, { target: { value: "  zebra  " } });
    expect(screen.getByText("Nothing found for “zebra”")).toBeTruthy();
    fireEvent.change(field, { target: { value: "shortcuts" } });
    fireEvent.click(screen.getByText("Keyboard shortcuts"));
    expect((field as HTMLInputElement).value).toBe("");
    expect(screen.getAllByRole("term")).toHaveLength(11);
    await initLocalization("ar");
  });
});
