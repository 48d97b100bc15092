import type { Route } from "../routes/route";
import { isUuid } from "../routes/route";
import { invokeCommand, isDesktopHost, type Unsubscribe } from "./host";
import { subscribeNative } from "./subscription";
import type { DeepLink } from "./records";

export function routeForDeepLink(link: DeepLink): Route {
  const route: Route = { name: "billing", organization: link.organizationId, checkout: link.checkoutId };
  if (link.canceled === true) route.canceled = true;
  return route;
}

function validLink(value: unknown): value is DeepLink {
  const link = value as Partial<DeepLink> | null;
  return link?.kind === "checkoutReturn" && isUuid(link.organizationId) && isUuid(link.checkoutId);
}

// Takes the waiting links now and after every `deep-link://received`; of each take only the last
// link counts. Takes answer in the order they were sent, but a slow one never overrides a link
// from a take sent after it.
export function watchDeepLinks(onLink: (route: Route) => void): Unsubscribe {
  if (!isDesktopHost()) return () => undefined;
  let active = true;
  let sent = 0;
  let applied = 0;
  const take = () => {
    const number = ++sent;
    invokeCommand<unknown>("deep_link_take").then(
      (links) => {
        if (!active || !Array.isArray(links) || links.length === 0 || number < applied) return;
        const last: unknown = links[links.length - 1];
        if (!validLink(last)) return;
        applied = number;
        onLink(routeForDeepLink(last));
      },
      () => undefined,
    );
  };
  const stopListening = subscribeNative("deep-link://received", take);
  take();
  return () => {
    active = false;
    stopListening();
  };
}
