import type { AnchorHTMLAttributes, MouseEvent } from "react";
import { useDriveApp } from "../platform/config";
import type { Route } from "./route";

export interface RouteLinkProps extends Omit<AnchorHTMLAttributes<HTMLAnchorElement>, "href"> {
  route: Route;
}

// An anchor with the route's address, for copying and opening elsewhere; a plain primary click
// stays in the application.
export function RouteLink({ route, onClick, ...anchor }: RouteLinkProps) {
  const { href, navigate } = useDriveApp();
  const click = (event: MouseEvent<HTMLAnchorElement>) => {
    onClick?.(event);
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) {
      return;
    }
    event.preventDefault();
    navigate(route);
  };
  return <a {...anchor} href={href(route)} onClick={click} />;
}
