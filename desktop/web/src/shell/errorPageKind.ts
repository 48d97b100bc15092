export type ErrorPageKind = "notFound" | "forbidden" | "ipNotAllowed" | "unauthorized" | "rateLimited" | "offline" | "server";

export interface ErrorPageChoice {
  kind: ErrorPageKind;
  retryAfter?: number;
}

export const ERROR_PAGE_CODES: Readonly<Record<ErrorPageKind, string | null>> = {
  notFound: "404",
  forbidden: "403",
  ipNotAllowed: "403",
  unauthorized: "401",
  rateLimited: "429",
  offline: null,
  server: "500",
};

function positive(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : undefined;
}

// Which error page a failure shows. Reads the members of a service error by name, so errors
// that were copied or came from elsewhere (a render failure) are judged the same way.
export function errorPageKind(error: unknown, online = true): ErrorPageChoice {
  if (typeof error !== "object" || error === null) return { kind: online ? "server" : "offline" };
  const readable = (name: string): unknown => (error as Record<string, unknown>)[name];
  const status = readable("status");
  if (readable("code") === "ip_not_allowed") return { kind: "ipNotAllowed" };
  if (status === 401) return { kind: "unauthorized" };
  if (status === 403) return { kind: "forbidden" };
  if (status === 404 || status === 410) return { kind: "notFound" };
  if (status === 429) {
    const retryAfter = positive(readable("retryAfter"));
    return retryAfter === undefined ? { kind: "rateLimited" } : { kind: "rateLimited", retryAfter };
  }
  if (typeof status === "number" && status >= 500) return { kind: "server" };
  const key = readable("key") ?? readable("message");
  if (!online || key === "errors.network") return { kind: "offline" };
  return { kind: "server" };
}
