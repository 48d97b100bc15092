// One tab of the origin talks to the service for each loop; the others hear what it learns. The
// leader holds an exclusive Web Lock named after the loop's channel, so when its tab closes (or
// its loop ends) the browser hands the lock to the next waiting tab, which leads on.

export const CHANGES_CHANNEL_PREFIX = "tarvik-drive:changes:";
export const NOTIFICATIONS_CHANNEL = "tarvik-drive:notifications";

export function changesChannel(namespaceId: string): string {
  return CHANGES_CHANNEL_PREFIX + namespaceId;
}

export type LeaderMessage<M, S> = { kind: "hello" } | { kind: "state"; state: S } | { kind: "message"; message: M };

export type LeaderHandlers<M, S = unknown> = {
  /** The leader's work, until the signal aborts. */
  lead(publish: (message: M) => void, signal: AbortSignal, setState: (state: S) => void): Promise<void>;
  /** Every published message, once in every tab. */
  receive(message: M, publishedHere: boolean): void;
  /** The leader's current state, for tabs that say hello. */
  state?(): S;
  /** The leader's state, in the tabs that do not lead. */
  onState?(state: S): void;
  onLeader?(leading: boolean): void;
};

/** What of the platform the election uses; the page's own unless a test gives others. */
export type LeaderPlatform = {
  locks?: Pick<LockManager, "request"> | undefined;
  openChannel?: ((name: string) => BroadcastChannel) | undefined;
};

function pagePlatform(): LeaderPlatform {
  const locks = typeof navigator !== "undefined" ? navigator.locks : undefined;
  const openChannel = typeof BroadcastChannel === "function" ? (name: string) => new BroadcastChannel(name) : undefined;
  return { locks, openChannel };
}

function isMessage(data: unknown): data is LeaderMessage<unknown, unknown> {
  return typeof data === "object" && data !== null && "kind" in data;
}

/** Takes part in the election for `name` until `signal` aborts. */
export async function runAsLeader<M, S = unknown>(
  name: string,
  handlers: LeaderHandlers<M, S>,
  signal: AbortSignal,
  platform: LeaderPlatform = pagePlatform(),
): Promise<void> {
  const { locks, openChannel } = platform;
  if (!locks || !openChannel) {
    // Nothing to share with: this tab runs its own loop.
    if (signal.aborted) return;
    handlers.onLeader?.(true);
    try {
      await handlers.lead((message) => handlers.receive(message, true), signal, () => undefined);
    } catch {
      // A loop that fails ends its leadership like one that returns.
    } finally {
      handlers.onLeader?.(false);
    }
    return;
  }

  let leading = false;
  const channel = openChannel(name);
  const post = (message: LeaderMessage<M, S>) => {
    try {
      channel.postMessage(message);
    } catch {
      // A closed channel or a message that cannot be copied: the other tabs miss this one.
    }
  };
  channel.onmessage = (event: MessageEvent) => {
    const data: unknown = event.data;
    if (!isMessage(data)) return;
    if (data.kind === "message" && !leading) handlers.receive((data as { message: M }).message, false);
    else if (data.kind === "state" && !leading) handlers.onState?.((data as { state: S }).state);
    else if (data.kind === "hello" && leading && handlers.state) post({ kind: "state", state: handlers.state() });
  };
  signal.addEventListener("abort", () => channel.close(), { once: true });
  post({ kind: "hello" });

  try {
    await locks.request(name, { mode: "exclusive", signal }, async () => {
      if (signal.aborted) return;
      leading = true;
      handlers.onLeader?.(true);
      try {
        await handlers.lead(
          (message) => {
            handlers.receive(message, true);
            post({ kind: "message", message });
          },
          signal,
          (state) => post({ kind: "state", state }),
        );
      } catch {
        // As above: the lock is given up and the next tab leads.
      } finally {
        leading = false;
        handlers.onLeader?.(false);
      }
    });
  } catch {
    // The request was abandoned on abort, or the lock manager refused it.
  }
}
