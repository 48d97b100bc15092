// A stand-in for the window's host object in unit tests (the real one lives in the program and
// is exercised by the browser tests): it records every call, answers from a table and lets a test
// send native events.

type Answer = (args: Record<string, unknown>) => unknown;
type Listener = (event: { event: string; id: number; payload: unknown }) => void;

export interface HostDouble {
  calls: { name: string; args: Record<string, unknown> }[];
  // The command's answer: a value, or a function of the arguments that may throw (a rejection).
  answer(name: string, answer: Answer | { value: unknown } | { error: string }): void;
  emit(event: string, payload?: unknown): void;
  listeners(event: string): number;
  // Holds the next registrations until `completeRegistrations`.
  holdRegistrations(): void;
  completeRegistrations(): Promise<void>;
  remove(): void;
}

export function installHostDouble(): HostDouble {
  const answers = new Map<string, Answer>();
  const listeners = new Map<string, Set<Listener>>();
  const calls: HostDouble["calls"] = [];
  let held: (() => void)[] | undefined;
  let nextId = 1;
  const drive = {
    invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
      calls.push({ name, args });
      const answer = answers.get(name);
      if (!answer) return Promise.reject(`Command ${name} not found`);
      try {
        return Promise.resolve(answer(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    // As in the window: the registration is a round trip, and an unlisten waits for it.
    listen(event: string, callback: Listener): () => Promise<unknown> {
      let registered!: () => void;
      const done = new Promise<void>((resolve) => (registered = resolve));
      const register = () => {
        const set = listeners.get(event) ?? new Set();
        set.add(callback);
        listeners.set(event, set);
        registered();
      };
      if (held) held.push(register);
      else register();
      return async () => {
        await done;
        listeners.get(event)?.delete(callback);
      };
    },
  };
  (globalThis as { __drive?: unknown }).__drive = drive;
  return {
    calls,
    answer(name, answer) {
      if (typeof answer === "function") answers.set(name, answer);
      else if ("error" in answer) answers.set(name, () => {
        throw answer.error;
      });
      else answers.set(name, () => answer.value);
    },
    emit(event, payload = null) {
      for (const listener of [...(listeners.get(event) ?? [])]) listener({ event, id: nextId++, payload });
    },
    listeners: (event) => listeners.get(event)?.size ?? 0,
    holdRegistrations() {
      held = [];
    },
    async completeRegistrations() {
      const waiting = held ?? [];
      held = undefined;
      for (const register of waiting) register();
      await settle();
    },
    remove() {
      delete (globalThis as { __drive?: unknown }).__drive;
    },
  };
}

// Lets every settled promise's callbacks run.
export async function settle(): Promise<void> {
  for (let round = 0; round < 10; round++) await new Promise<void>((resolve) => setTimeout(resolve, 0));
}
