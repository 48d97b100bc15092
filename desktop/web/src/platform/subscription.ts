import { listenEvent, type Unsubscribe } from "./host";

// Subscribes at once from the caller's point of view: the returned function works before the
// native registration has answered, and a registration that completes after it was called is
// undone right away, so a screen that leaves quickly never keeps a listener behind.
export function subscribeNative<T>(event: string, handler: (payload: T) => void): Unsubscribe {
  let ended = false;
  let undo: Unsubscribe | undefined;
  listenEvent<T>(event, (message) => {
    if (!ended) handler(message.payload);
  }).then(
    (unsubscribe) => {
      if (ended) unsubscribe();
      else undo = unsubscribe;
    },
    () => undefined,
  );
  return () => {
    if (ended) return;
    ended = true;
    undo?.();
  };
}
