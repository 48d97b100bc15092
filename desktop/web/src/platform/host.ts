// The page's only way to the native side: the object the window's host puts on the page's global
// object before any of our scripts run. A browser has no such object, and every caller of these
// three functions must work (or hide its feature) there too.

export type NativeEvent<T = unknown> = { event: string; id: number; payload: T };

type DriveBridge = {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(event: string, callback: (event: NativeEvent) => void): () => Promise<unknown>;
};

function bridge(): DriveBridge | undefined {
  const candidate = (globalThis as { __drive?: DriveBridge }).__drive;
  return candidate && typeof candidate.invoke === "function" && typeof candidate.listen === "function"
    ? candidate
    : undefined;
}

export function isDesktopHost(): boolean {
  return bridge() !== undefined;
}

// Resolves to the command's JSON result (or, for `drop_read`, its bytes) and rejects with the
// short text the native side answered.
export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const host = bridge();
  if (!host) return Promise.reject(new Error(`${name}: not running in the desktop window`));
  return host.invoke(name, args) as Promise<T>;
}

export type Unsubscribe = () => void;

// The returned function ends the subscription; calling it twice is harmless.
export async function listenEvent<T = unknown>(
  event: string,
  handler: (event: NativeEvent<T>) => void,
): Promise<Unsubscribe> {
  const host = bridge();
  if (!host) throw new Error(`${event}: not running in the desktop window`);
  const unlisten = host.listen(event, handler as (event: NativeEvent) => void);
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    void unlisten().catch(() => undefined);
  };
}
