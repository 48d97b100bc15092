// The pieces of the notification stream that are pure: the event-stream text format, the waits
// between connections, and the memory of notification ids already seen.

export type StreamEvent = { event: string; id?: string; data: string };

/** Takes the complete events out of `buffer`; `rest` is the unfinished tail to keep. */
export function parseEventStream(buffer: string): { events: StreamEvent[]; rest: string } {
  const blocks = buffer.replace(/\r\n?/g, "\n").split("\n\n");
  const rest = blocks.pop() ?? "";
  const events: StreamEvent[] = [];
  for (const block of blocks) {
    let event = "message";
    let id: string | undefined;
    const data: string[] = [];
    for (const line of block.split("\n")) {
      if (line === "" || line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? "" : line.slice(colon + 1);
      if (value.startsWith(" ")) value = value.slice(1);
      if (field === "event") event = value;
      else if (field === "id") id = value;
      else if (field === "data") data.push(value);
    }
    if (data.length === 0 && event === "message") continue;
    events.push(id === undefined ? { event, data: data.join("\n") } : { event, id, data: data.join("\n") });
  }
  return { events, rest };
}

export const STREAM_BACKOFF_LIMIT = 60000;
export const RETRY_AFTER_LIMIT = 300;
export const RETRY_AFTER_DEFAULT = 30000;

/** The wait after `failures` failed connections in a row. */
export function streamBackoff(failures: number): number {
  return Math.min(1000 * 2 ** Math.max(failures, 0), STREAM_BACKOFF_LIMIT);
}

/** The wait a 429 asks for: its "Retry-After" seconds, at most 300 s; 30 s when it gives none. */
export function retryAfterDelay(headers: Pick<Headers, "get">): number {
  const text = headers.get("Retry-After");
  const seconds = text === null || text.trim() === "" ? NaN : Number(text);
  return Number.isFinite(seconds) && seconds > 0 ? Math.min(seconds, RETRY_AFTER_LIMIT) * 1000 : RETRY_AFTER_DEFAULT;
}

/** The last `capacity` ids, oldest dropped first. */
export class RecentIds {
  private readonly order: string[] = [];
  private readonly known = new Set<string>();

  constructor(readonly capacity = 500) {}

  has(id: string): boolean {
    return this.known.has(id);
  }

  /** Adds `id`; false when it was already held. */
  add(id: string): boolean {
    if (this.known.has(id)) return false;
    this.known.add(id);
    this.order.push(id);
    while (this.order.length > this.capacity) this.known.delete(this.order.shift() as string);
    return true;
  }

  get size(): number {
    return this.order.length;
  }
}
