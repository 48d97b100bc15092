import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, test } from "vitest";

// The commands this client sends, checked against the program's command table and against the
// sources: a command renamed on either side, or one the client sends that the program does not
// know, fails here instead of in the window.
const SENT_COMMANDS = [
  "session_store", "session_has", "session_wipe", "session_adopt", "session_token", "session_refresh", "session_clear",
  "sync_status", "sync_pause", "sync_resume", "sync_retry", "sync_refresh", "sync_drives", "sync_set_new_team_drives",
  "sync_dismiss_notices", "sync_finish_setup", "sync_open_folder", "sync_bandwidth", "sync_set_bandwidth",
  "sync_overlays", "sync_set_overlays", "notifications_get", "notifications_set", "sync_set_drive", "sync_exclusions",
  "sync_set_exclusions", "sync_free_space", "sync_streaming", "sync_set_streaming", "sync_set_stream_cache",
  "cache_report", "cache_clear", "device_name", "update_status", "update_check", "update_install",
  "update_set_channel", "app_info", "app_about", "launch_at_login_set", "tray_set_labels", "notification_show",
  "deep_link_take", "drops_take", "drop_read",
];
// Blocks are cut in the page's own worker; the native chunker is for the program's own uploads.
const NOT_SENT = ["chunk_file"];
const HOST_COMMANDS = ["plugin:app|version", "plugin:opener|open_url"];

const repository = fileURLToPath(new URL("../../../../", import.meta.url));
const sources = fileURLToPath(new URL("..", import.meta.url));

function nativeCommands(): string[] {
  const table = readFileSync(join(repository, "desktop/shell/command_table.cpp"), "utf8");
  return [...table.matchAll(/\{ \{ "([a-z_]+)", [MT] \}, \w+/g)].map((match) => match[1]!);
}

function quotedInSources(): Set<string> {
  const found = new Set<string>();
  const walk = (folder: string) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== "testing") walk(path);
      } else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && !/\.testing\.ts$/.test(entry.name)) {
        for (const [, text] of readFileSync(path, "utf8").matchAll(/["'`]([a-z_:|]+)["'`]/g)) found.add(text!);
      }
    }
  };
  walk(sources);
  return found;
}

describe("the commands the client sends", () => {
  test("are the program's 46 commands but the chunker", () => {
    const native = nativeCommands();
    expect(native).toHaveLength(46);
    expect(SENT_COMMANDS).toHaveLength(45);
    expect([...SENT_COMMANDS, ...NOT_SENT].sort()).toEqual([...native].sort());
  });

  test("are exactly the program's commands named in the sources", () => {
    const quoted = quotedInSources();
    const native = new Set(nativeCommands());
    expect([...quoted].filter((text) => native.has(text)).sort()).toEqual([...SENT_COMMANDS].sort());
    for (const command of HOST_COMMANDS) expect(quoted.has(command), command).toBe(true);
  });

  test("include the two host commands, which the window's default grants allow", () => {
    const catalogue = readFileSync(join(repository, "desktop/context/permission_catalogue.cpp"), "utf8");
    const grouped = (module: string) => catalogue.match(new RegExp(`${module}_grouped \\{([^}]*)\\}`))?.[1] ?? "";
    expect(grouped("app")).toContain('"version"');
    expect(grouped("opener")).toContain('"open_url"');
    const tables = readFileSync(join(repository, "desktop/context/access_tables.cpp"), "utf8");
    expect(tables).toMatch(/\{ "core:default", "opener:default" \}/);
  });
});
