// The two loops against scripted answers: what they ask, how long they wait, what they refresh.
import { describe, expect, test, vi } from "vitest";
import { createTypedClient } from "../api/client";
import { runDriveChangeWait } from "./changeWait";
import { runAsLeader, type LeaderPlatform } from "./leader";
import { runNotificationStream } from "./notificationStream";

const NS = "0190a5b2-0000-7000-8000-000000000001";
const alone: LeaderPlatform = { locks: undefined, openChannel: undefined };

type Answer = Response | Error | ((request: Request) => Response);

// A service answering from a script; after the script the loop is stopped.
function scripted(answers: Answer[]) {
  const requests: Request[] = [];
  const controller = new AbortController();
  const api = createTypedClient({
    baseUrl: "https://api.test",
    fetch: async (request) => {
      requests.push(request);
      const answer = answers.shift();
      if (answer === undefined) {
        controller.abort();
        throw new DOMException("stopped", "AbortError");
      }
      if (answer instanceof Error) throw answer;
      return typeof answer === "function" ? answer(request) : answer;
    },
  });
  const waits: number[] = [];
  const sleep = async (ms: number) => {
    waits.push(ms);
  };
  const invalidated: unknown[] = [];
  const queryClient = {
    invalidateQueries: vi.fn(async (filters?: { queryKey?: readonly unknown[] }) => {
      invalidated.push(filters?.queryKey ?? "everything");
    }),
  };
  return { api, requests, controller, waits, sleep, invalidated, queryClient };
}

const json = (body: unknown, status = 200, headers: Record<string, string> = {}) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json", ...headers } });

// A body that arrives in the given chunks.
function eventBody(chunks: string[]): Response {
  const encoder = new TextEncoder();
  const stream = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const chunk of chunks) controller.enqueue(encoder.encode(chunk));
      controller.close();
    },
  });
  return new Response(stream, { status: 200, headers: { "content-type": "text/event-stream" } });
}

describe("the drive change wait", () => {
  test("waits 1, 2 and 4 s after failures, resets after an answer, and never beyond 30 s", async () => {
    const failures = Array.from({ length: 8 }, () => json({ code: "unavailable" }, 503));
    const s = scripted([new TypeError("offline"), json({}, 500), json({}, 502), json({ cursor: 5, changed: false }), ...failures]);
    await runDriveChangeWait({ api: s.api, queryClient: s.queryClient, namespaceId: NS, cursor: 5, signal: s.controller.signal, platform: alone, sleep: s.sleep });
    expect(s.waits).toEqual([1000, 2000, 4000, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
    const asked = new URL(s.requests[0]!.url);
    expect(asked.pathname).toBe(`/v1/namespaces/${NS}/changes/wait`);
    expect(Object.fromEntries(asked.searchParams)).toEqual({ cursor: "5", timeoutSeconds: "55" });
    expect(s.invalidated).toEqual([]);
  });

  test("a newer cursor invalidates the drive's queries once and becomes the one asked with; an older one does nothing", async () => {
    const s = scripted([json({ cursor: 9, changed: true }), json({ cursor: 9, changed: false }), json({ cursor: 4, changed: true })]);
    await runDriveChangeWait({ api: s.api, queryClient: s.queryClient, namespaceId: NS, cursor: 5, signal: s.controller.signal, platform: alone, sleep: s.sleep });
    expect(s.requests.map((request) => new URL(request.url).searchParams.get("cursor"))).toEqual(["5", "9", "9", "9"]);
    expect(s.invalidated).toEqual([
      ["children", NS], ["ancestors", NS], ["trash", NS], ["shares", NS], ["namespaces"], ["home"], ["organizations"],
    ]);
    expect(s.waits).toEqual([]);
  });
});

describe("the notification stream", () => {
  const run = (s: ReturnType<typeof scripted>, extra: Partial<Parameters<typeof runNotificationStream>[0]> = {}) =>
    runNotificationStream({ api: s.api, queryClient: s.queryClient, ensureFresh: async () => true, signal: s.controller.signal, platform: alone, sleep: s.sleep, ...extra });

  test("a 429 waits its Retry-After up to 300 s, 30 s without one; other failures back off to 60 s", async () => {
    const s = scripted([
      json({}, 429, { "Retry-After": "600" }),
      json({}, 429),
      json({}, 503),
      new TypeError("offline"),
      json({}, 500), json({}, 500), json({}, 500), json({}, 500),
      json({}, 429, { "Retry-After": "5" }),
    ]);
    await run(s);
    // The first wait is the yield before the first connection.
    expect(s.waits).toEqual([0, 300000, 30000, 4000, 8000, 16000, 32000, 60000, 60000, 60000]);
    expect(s.requests[0]!.headers.get("Accept")).toBe("text/event-stream");
  });

  test("events are handled across chunks; reconnect waits 1 s and resumes from the last event id; reauth at once", async () => {
    const pushed: unknown[] = [];
    const connected: boolean[] = [];
    const s = scripted([
      eventBody(['event: notification\nid: 41\ndata: {"id":"n1","type":"item_', 'shared","organizationId":"o"}\n\n', "event: reconnect\n\n"]),
      eventBody(['event: notification\nid: 42\ndata: {"id":"n1"}\n\nevent: notification\nid: 43\ndata: not json\n\nevent: reauth\ndata:\n\n']),
      eventBody(["event: comment\ndata: {\"namespaceId\":\"ns\",\"nodeId\":\"nd\"}\n\nevent: session_ended\ndata:\n\nevent: read\ndata:\n\n"]),
    ]);
    await run(s, { push: (payload) => pushed.push(payload), onConnected: (value) => connected.push(value) });
    expect(s.requests.map((request) => request.headers.get("Last-Event-ID"))).toEqual([null, "41", "43", "43"]);
    expect(s.waits).toEqual([0, 1000, 1000]);
    // The repeated id raises nothing; unparseable data still refreshes the lists.
    expect(pushed).toEqual([{ id: "n1", type: "item_shared", organizationId: "o" }]);
    expect(s.invalidated).toEqual([
      ["notifications"], // open
      ["notifications"], ["home", "shared"], ["people", "sharedWithMe"], ["namespaces"],
      ["notifications"], // open
      ["notifications"], ["notifications"],
      ["notifications"], // open
      ["activity", "node", "ns", "nd"], ["home", "activity"],
      "everything", // session_ended; the read event after it in the same chunk is still published
      ["notifications"],
    ]);
    expect(connected.filter((value, index) => value !== connected[index - 1])).toEqual([true, false, true, false, true, false]);
  });

  test("a stream that never ends its event is dropped as a failure and asked for again", async () => {
    const endless = "data: " + "x".repeat(65536);
    const s = scripted([eventBody(Array.from({ length: 20 }, () => endless)), eventBody(["event: read\ndata:\n\n"])]);
    const connected: boolean[] = [];
    await run(s, { onConnected: (value) => connected.push(value) });
    // A body that simply ends is a failure too, after which the count had started again.
    expect(s.waits).toEqual([0, 1000, 1000]);
    expect(connected.filter((value, index) => value !== connected[index - 1])).toEqual([true, false, true, false]);
    expect(s.invalidated).toEqual([["notifications"], ["notifications"], ["notifications"]]);
  });

  test("a token that cannot be made fresh counts as a failure and nothing is asked", async () => {
    const s = scripted([]);
    let calls = 0;
    await run(s, {
      ensureFresh: async () => {
        calls += 1;
        if (calls === 3) s.controller.abort();
        return false;
      },
    });
    expect(s.waits).toEqual([0, 1000, 2000, 4000]);
    expect(s.requests).toEqual([]);
  });
});

// An exclusive lock manager of one page's worth of tabs, standing in for the browser's (Node has none).
function lockManager() {
  const queues = new Map<string, (() => void)[]>();
  const held = new Set<string>();
  const request = (name: string, options: { signal?: AbortSignal }, callback: () => Promise<void>) =>
    new Promise<void>((resolve, reject) => {
      const grant = () => {
        held.add(name);
        void callback().finally(() => {
          held.delete(name);
          resolve();
          queues.get(name)?.shift()?.();
        });
      };
      if (!held.has(name)) return grant();
      const queue = queues.get(name) ?? [];
      queues.set(name, queue);
      queue.push(grant);
      options.signal?.addEventListener("abort", () => {
        const at = queue.indexOf(grant);
        if (at >= 0) queue.splice(at, 1);
        reject(new DOMException("aborted", "AbortError"));
      });
    });
  return { request } as unknown as LockManager;
}

describe("runAsLeader", () => {
  test("one tab leads; every tab receives each message once; closing the leader hands over to a follower", async () => {
    const locks = lockManager();
    const platform: LeaderPlatform = { locks, openChannel: (name) => new BroadcastChannel(name) };
    const received: Record<string, unknown[]> = { a: [], b: [] };
    const leaders: string[] = [];
    const states: unknown[] = [];
    const publishers: Record<string, (message: number) => void> = {};
    const tabs = Object.fromEntries(
      ["a", "b"].map((tab) => {
        const controller = new AbortController();
        const done = runAsLeader<number, string>(
          "test:leader",
          {
            lead: (publish, signal, setState) =>
              new Promise<void>((resolve) => {
                leaders.push(tab);
                publishers[tab] = publish;
                setState(`${tab} leads`);
                signal.addEventListener("abort", () => resolve());
              }),
            receive: (message, here) => received[tab]!.push([message, here]),
            state: () => `${tab} state`,
            onState: (state) => states.push([tab, state]),
          },
          controller.signal,
          platform,
        );
        return [tab, { controller, done }];
      }),
    );
    await vi.waitFor(() => expect(leaders).toEqual(["a"]));
    publishers.a!(1);
    await vi.waitFor(() => expect(received.b).toEqual([[1, false]]));
    expect(received.a).toEqual([[1, true]]);
    tabs.a!.controller.abort();
    await tabs.a!.done;
    await vi.waitFor(() => expect(leaders).toEqual(["a", "b"]));
    publishers.b!(2);
    expect(received.b).toEqual([[1, false], [2, true]]);
    expect(received.a).toEqual([[1, true]]);
    // The follower that said hello was told the leader's state.
    expect(states).toContainEqual(["b", "a state"]);
    tabs.b!.controller.abort();
    await tabs.b!.done;
  });

  test("without locks or channels each tab leads alone", async () => {
    const controller = new AbortController();
    const seen: unknown[] = [];
    const flags: boolean[] = [];
    await runAsLeader<string>(
      "test:alone",
      {
        lead: async (publish) => {
          publish("x");
          controller.abort();
        },
        receive: (message, here) => seen.push([message, here]),
        onLeader: (leading) => flags.push(leading),
      },
      controller.signal,
      alone,
    );
    expect(seen).toEqual([["x", true]]);
    expect(flags).toEqual([true, false]);
  });
});
