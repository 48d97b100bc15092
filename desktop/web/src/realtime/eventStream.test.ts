import { describe, expect, test } from "vitest";
import { parseEventStream, RecentIds, retryAfterDelay, streamBackoff, type StreamEvent } from "./eventStream";

// Feeds the chunks one after the other as the stream reader does, keeping the unparsed rest.
function feed(chunks: string[]): StreamEvent[][] {
  let buffer = "";
  return chunks.map((chunk) => {
    const { events, rest } = parseEventStream(buffer + chunk);
    buffer = rest;
    return events;
  });
}

describe("parseEventStream", () => {
  test("an event split across two chunks comes out once its blank line arrives", () => {
    expect(feed(["event: notification\nid: 7\nda", 'ta: {"id":"n1"}\n', "\n"])).toEqual([
      [],
      [],
      [{ event: "notification", id: "7", data: '{"id":"n1"}' }],
    ]);
  });

  test.each([
    ["comment lines only", ": keep-alive\n: again\n\n", []],
    ["a plain data event", "data: hello\n\n", [{ event: "message", data: "hello" }]],
    ["data lines joined with a line feed", "data: a\ndata:b\ndata\n\n", [{ event: "message", data: "a\nb\n" }]],
    ["an event type without data", "event: reconnect\n\n", [{ event: "reconnect", data: "" }]],
    ["CR LF and lone CR", "event: read\r\nid: 3\rdata: x\r\n\r\n", [{ event: "read", id: "3", data: "x" }]],
    ["one blank removed, others kept", "data:  two\n\n", [{ event: "message", data: " two" }]],
    ["unknown fields ignored, no id without an id line", "retry: 10\nfoo: bar\ndata: y\n\n", [{ event: "message", data: "y" }]],
    ["two events in one chunk", "event: open\ndata:\n\nevent: read\ndata: 1\n\n", [{ event: "open", data: "" }, { event: "read", data: "1" }]],
  ] as const)("%s", (_name, text, events) => {
    const parsed = parseEventStream(text);
    expect(parsed.events).toEqual(events);
    expect(parsed.rest).toBe("");
  });

  test("keeps the unfinished tail and nothing more", () => {
    expect(parseEventStream("data: done\n\ndata: half")).toEqual({ events: [{ event: "message", data: "done" }], rest: "data: half" });
  });
});

describe("the waits between connections", () => {
  test.each([
    [-3, 1000],
    [0, 1000],
    [1, 2000],
    [2, 4000],
    [5, 32000],
    [6, 60000],
    [40, 60000],
  ])("streamBackoff(%i) = %i ms", (failures, ms) => {
    expect(streamBackoff(failures)).toBe(ms);
  });

  test.each([
    ["600", 300000],
    ["300", 300000],
    ["12", 12000],
    ["1.5", 1500],
    [null, 30000],
    ["", 30000],
    ["0", 30000],
    ["-5", 30000],
    ["soon", 30000],
    ["Wed, 21 Oct 2026 07:28:00 GMT", 30000],
  ])("Retry-After %s waits %i ms", (header, ms) => {
    const headers = new Headers(header === null ? {} : { "Retry-After": header });
    expect(retryAfterDelay(headers)).toBe(ms);
  });
});

describe("RecentIds", () => {
  test("holds the last 500 ids, forgetting the oldest first", () => {
    const recent = new RecentIds();
    for (let index = 0; index < 500; index += 1) expect(recent.add(`n${index}`)).toBe(true);
    expect(recent.add("n0")).toBe(false);
    expect(recent.add("n500")).toBe(true);
    expect(recent.size).toBe(500);
    expect(recent.has("n0")).toBe(false);
    expect(recent.has("n1")).toBe(true);
    // The forgotten id counts as new again, and pushes out the next oldest.
    expect(recent.add("n0")).toBe(true);
    expect(recent.has("n1")).toBe(false);
  });
});
