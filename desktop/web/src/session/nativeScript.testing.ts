import type { NativeEvent } from "../platform/host";

// The host's page object as the desktop window injects it, answering each session command from a
// script, and recording what the page sent. Lets the page's session logic run without a window.
export type Answer = unknown | Error | (() => unknown | Promise<unknown>);

export interface ScriptedHost {
  calls: { name: string; args: unknown }[];
  names(): string[];
  answer(name: string, ...answers: Answer[]): void;
  emit(event: string, payload: unknown): void;
  remove(): void;
}

export function installScriptedHost(initial: Record<string, Answer[]> = {}): ScriptedHost {
  const queues = new Map<string, Answer[]>(Object.entries(initial).map(([name, list]) => [name, [...list]]));
  const listeners = new Map<string, Set<(event: NativeEvent) => void>>();
  const calls: { name: string; args: unknown }[] = [];
  let id = 0;
  (globalThis as { __drive?: unknown }).__drive = {
    async invoke(name: string, args?: unknown) {
      calls.push({ name, args });
      const queue = queues.get(name);
      // The last answer of a command repeats.
      const next = queue && queue.length > 1 ? queue.shift() : queue?.[0];
      if (next === undefined && !queue) throw new Error(`Command ${name} not found`);
      const value = typeof next === "function" ? await (next as () => unknown)() : next;
      if (value instanceof Error) throw value;
      return value;
    },
    listen(event: string, callback: (event: NativeEvent) => void) {
      const set = listeners.get(event) ?? new Set();
      set.add(callback);
      listeners.set(event, set);
      return async () => void set.delete(callback);
    },
  };
  return {
    calls,
    names: () => calls.map((call) => call.name),
    answer: (name, ...answers) => void queues.set(name, answers),
    emit: (event, payload) => {
      for (const callback of listeners.get(event) ?? []) callback({ event, id: ++id, payload });
    },
    remove: () => void delete (globalThis as { __drive?: unknown }).__drive,
  };
}

export function memoryStorage(entries: Record<string, string> = {}, failing = false): Storage {
  const map = new Map(Object.entries(entries));
  const guard = () => {
    if (failing) throw new DOMException("denied", "SecurityError");
  };
  return {
    get length() {
      return map.size;
    },
    clear: () => map.clear(),
    getItem: (key) => (guard(), map.get(key) ?? null),
    key: (index) => [...map.keys()][index] ?? null,
    removeItem: (key) => void (guard(), map.delete(key)),
    setItem: (key, value) => void (guard(), map.set(key, value)),
  };
}

// A JWT-shaped token whose payload says `claims`.
export function tokenWith(claims: Record<string, unknown> | null): string {
  const part = (value: unknown) => btoa(JSON.stringify(value)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  return claims === null ? `${part({ alg: "none" })}` : `${part({ alg: "none" })}.${part(claims)}.sig`;
}
