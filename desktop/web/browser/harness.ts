// The web client in Chromium for browser tests: Debian's chromium driven by playwright-core (no
// browser download), showing pages of the browser-test harness (tests/webclient/harness), which
// serves the program's web files as the window serves them and carries the page's calls to
// `tarvik-drive --headless`, itself signed in against a devservice of the test's own.
//
//   const harness = await startHarness();
//   const page = await harness.newPage();          // the entry page, with window.__drive
//   await page.evaluate(() => window.__drive.invoke("session_has"));
//   harness.sendProgramLine("menu choose");        // what the desktop does, as program input
//   await harness.close();
//
// The programs come from DRIVE_WEBCLIENT_HARNESS, DRIVE_PROGRAM_BINARY and
// DRIVE_DEVSERVICE_BINARY (ctest sets them), else from the ASan build folder build/test; the
// browser from DRIVE_CHROMIUM, else /usr/bin/chromium.

import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page, type Route } from "playwright-core";

export const repository = resolve(fileURLToPath(new URL("../../..", import.meta.url)));

function binary(variable: string, built: string): string {
  return process.env[variable] || join(repository, "build", "test", built);
}

export const harnessBinary = () => binary("DRIVE_WEBCLIENT_HARNESS", "tests/webclient/webclient_harness");
export const programBinary = () => binary("DRIVE_PROGRAM_BINARY", "desktop/shell/tarvik-drive");
export const devserviceBinary = () => binary("DRIVE_DEVSERVICE_BINARY", "devservice/devservice");
export const webDist = () => process.env.DRIVE_WEB_DIST_DIR || join(repository, "build", "web", "dist");

// What this machine's Chromium needs to run as root, headless, without a GPU, and without
// reaching out to the network on its own.
export const chromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Starts Chromium with a new, empty profile folder (removed by close()).
export async function launchChromium(): Promise<{ context: BrowserContext; close: () => Promise<void> }> {
  const profile = mkdtempSync(join(tmpdir(), "drive-chromium-"));
  try {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.DRIVE_CHROMIUM || "/usr/bin/chromium",
      headless: true,
      args: chromiumFlags,
    });
    // A loaded machine with two cores is slow to start pages: conditions are waited for longer.
    context.setDefaultTimeout(60_000);
    return {
      context,
      close: async () => {
        await context.close().catch(() => undefined);
        rmSync(profile, { recursive: true, force: true });
      },
    };
  } catch (error) {
    rmSync(profile, { recursive: true, force: true });
    throw error;
  }
}

// What the page finds on its global object, the same in the window and in the harness.
export type DriveBridge = {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(event: string, callback: (event: { event: string; id: number; payload: unknown }) => void): () => Promise<unknown>;
};
export type DriveWindow = Window & { __drive?: DriveBridge };

// The lines a child writes on its standard output, as they come.
class Lines {
  readonly all: string[] = [];
  private partial = "";
  private waiters: Array<() => void> = [];
  ended = false;

  constructor(child: ChildProcess) {
    child.stdout?.setEncoding("utf8");
    child.stdout?.on("data", (text: string) => {
      this.partial += text;
      let end: number;
      while ((end = this.partial.indexOf("\n")) >= 0) {
        this.all.push(this.partial.slice(0, end));
        this.partial = this.partial.slice(end + 1);
      }
      this.wake();
    });
    child.on("exit", () => {
      this.ended = true;
      this.wake();
    });
  }

  private wake() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  // The first line (from the start) that `match` accepts; rejects after `timeout` ms or when
  // the child ends without one.
  wait(match: (line: string) => boolean, timeout: number, what: string): Promise<string> {
    return new Promise((settle, refuse) => {
      const timer = setTimeout(() => refuse(new Error(`no ${what} within ${timeout} ms`)), timeout);
      const look = () => {
        const found = this.all.find(match);
        if (found !== undefined) {
          clearTimeout(timer);
          settle(found);
        } else if (this.ended) {
          clearTimeout(timer);
          refuse(new Error(`the program ended without ${what}`));
        } else {
          this.waiters.push(look);
        }
      };
      look();
    });
  }
}

// The child's exit status once it has ended (128 + the signal when killed), killing it after
// `timeout` ms.
function ended(child: ChildProcess, timeout: number): Promise<number> {
  const status = () => (child.exitCode !== null ? child.exitCode : 128 + (child.signalCode === "SIGKILL" ? 9 : 15));
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(status());
  return new Promise((settle) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), timeout);
    child.once("exit", () => {
      clearTimeout(timer);
      settle(status());
    });
  });
}

export type HarnessOptions = {
  // Start `tarvik-drive --headless` behind the harness (default true); without it application
  // commands answer "Command <name> not found".
  program?: boolean;
  // Further arguments of the program.
  programArguments?: string[];
};

export class Harness {
  private constructor(
    readonly url: string,
    readonly initScript: string,
    readonly devserviceUrl: string | null,
    readonly folder: string,
    private readonly harness: ChildProcess,
    private readonly lines: Lines,
    private readonly devservice: ChildProcess | null,
    private readonly program: boolean,
    private readonly browser: { context: BrowserContext; close: () => Promise<void> },
  ) {}

  static async start(options: HarnessOptions = {}): Promise<Harness> {
    const folder = mkdtempSync(join(tmpdir(), "drive-harness-"));
    const children: ChildProcess[] = [];
    try {
      for (const name of ["home", "data", "config", "cache"]) mkdirSync(join(folder, name));
      mkdirSync(join(folder, "runtime"), { mode: 0o700 });
      const environment: NodeJS.ProcessEnv = {
        ...process.env,
        HOME: join(folder, "home"),
        XDG_DATA_HOME: join(folder, "data"),
        XDG_CONFIG_HOME: join(folder, "config"),
        XDG_CACHE_HOME: join(folder, "cache"),
        XDG_RUNTIME_DIR: join(folder, "runtime"),
      };
      // No desktop: the program keeps its session in a file and opens no window.
      for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"]) delete environment[name];

      const program = options.program ?? true;
      let devservice: ChildProcess | null = null;
      let devserviceUrl: string | null = null;
      if (program) {
        // It ends on its own when its input (this process's pipe) closes.
        devservice = spawn(devserviceBinary(), ["--listen", "127.0.0.1:0", "--data", join(folder, "devservice"), "--exit-with-stdin"], {
          stdio: ["pipe", "pipe", "inherit"],
        });
        children.push(devservice);
        devserviceUrl = await new Lines(devservice).wait((line) => line.startsWith("http://"), 60_000, "devservice address");
        environment.DRIVE_API_URL = devserviceUrl + "/";
      }
      const argumentsList: string[] = [];
      if (program) {
        argumentsList.push("--program", programBinary());
        for (const argument of options.programArguments ?? []) argumentsList.push("--program-argument", argument);
      }
      // The harness ends, and ends the program, when its input closes.
      const harness = spawn(harnessBinary(), argumentsList, { stdio: ["pipe", "pipe", "inherit"], env: environment });
      children.push(harness);
      const lines = new Lines(harness);
      const url = await lines.wait((line) => line.startsWith("http://"), 60_000, "harness address");
      const bridge = await lines.wait((line) => line.startsWith("bridge "), 10_000, "bridge script");
      const initScript = JSON.parse(bridge.slice("bridge ".length)) as string;
      const browser = await launchChromium();
      await browser.context.addInitScript({ content: initScript }).catch(async (error: unknown) => {
        await browser.close();
        throw error;
      });
      return new Harness(url, initScript, devserviceUrl, folder, harness, lines, devservice, program, browser);
    } catch (error) {
      for (const child of children) child.kill("SIGKILL");
      rmSync(folder, { recursive: true, force: true });
      throw error;
    }
  }

  // The browser context every page of this harness opens in (one profile: pages share storage,
  // like windows of one browser).
  get context(): BrowserContext {
    return this.browser.context;
  }

  // A new page showing `path` of the harness's origin (default: the entry page), its bridge
  // ready. `before` runs in the page before any of the page's own scripts, on every load.
  async newPage(path = "/", before?: string): Promise<Page> {
    const page = await this.context.newPage();
    if (before !== undefined) await page.addInitScript({ content: before });
    await page.goto(this.url + path);
    return page;
  }

  // Every line of the harness after its first two, in order ("open …", "program …").
  get output(): readonly string[] {
    return this.lines.all.slice(2);
  }

  waitForLine(match: (line: string) => boolean, timeout = 30_000): Promise<string> {
    return this.lines.wait(match, timeout, "such line");
  }

  // The addresses the page's opener handed to the system, in order.
  opened(): string[] {
    return this.output.filter((line) => line.startsWith("open ")).map((line) => JSON.parse(line.slice(5)) as string);
  }

  // Scripts the native sync status for screen tests: every `sync_status` call of the pages is
  // answered with `status`, which is also sent as `sync://status`; the program's own status
  // events are held back meanwhile. null hands the status back to the program.
  async setSyncStatus(status: object | null): Promise<void> {
    const key = /const key = "([0-9a-f]+)"/.exec(this.initScript)?.[1];
    if (!key) throw new Error("the harness's bridge script names no key");
    const answer = await fetch(this.url + "/__harness/sync-status", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ key, status }),
    });
    if (answer.status !== 204) throw new Error(`scripting the sync status failed with ${answer.status}`);
  }

  // One input line of the program: "menu <id>", "launch <arguments JSON> <folder JSON>", "close".
  sendProgramLine(line: string): void {
    this.harness.stdin?.write(line + "\n");
  }

  // Ends the browser, the harness, the program and the devservice. Fails when the harness or
  // the program did not end cleanly (a sanitizer's report ends them with another status).
  async close(): Promise<void> {
    await this.browser.close();
    this.harness.stdin?.end();
    const harnessStatus = await ended(this.harness, 30_000);
    let devserviceStatus = 0;
    if (this.devservice) {
      this.devservice.stdin?.end();
      devserviceStatus = await ended(this.devservice, 10_000);
    }
    rmSync(this.folder, { recursive: true, force: true });
    const programEnd = this.lines.all.find((line) => line.startsWith("program-ended "));
    const problems = [
      harnessStatus !== 0 ? `the harness ended with status ${harnessStatus}` : "",
      this.program && programEnd !== "program-ended 0" ? `the program: ${programEnd ?? "no end reported"}` : "",
      devserviceStatus !== 0 ? `the devservice ended with status ${devserviceStatus}` : "",
    ].filter((problem) => problem !== "");
    if (problems.length > 0) throw new Error(problems.join("; "));
  }
}

export const startHarness = (options?: HarnessOptions) => Harness.start(options);

// Answers a routed request from `url`. The notification stream never ends, so its fetch is still
// open when a test closes the browser; that fetch then ends quietly instead of failing the run.
export async function forwardRoute(route: Route, url: string): Promise<void> {
  try {
    await route.fulfill({ response: await route.fetch({ url }) });
  } catch {
    await route.abort().catch(() => undefined);
  }
}

// A newly signed-in program has the first choice of synced drives still to make, and the window
// takes the user to it. Tests of other screens make that choice first.
export async function finishSyncSetup(page: Page): Promise<void> {
  await page.evaluate(() => (window as unknown as DriveWindow).__drive!.invoke("sync_finish_setup"));
}
