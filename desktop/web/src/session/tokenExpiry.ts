// The expiry of a JWT-shaped access token, read from its payload without checking its signature:
// the page only uses it to refresh a little early, never to trust the token.
export function tokenExpiry(token: string | null | undefined): number | null {
  if (!token) return null;
  const payload = token.split(".")[1];
  if (!payload) return null;
  try {
    const standard = payload.replace(/-/g, "+").replace(/_/g, "/");
    const padded = standard.padEnd(Math.ceil(standard.length / 4) * 4, "=");
    const claims: unknown = JSON.parse(atob(padded));
    const exp = typeof claims === "object" && claims !== null ? (claims as { exp?: unknown }).exp : undefined;
    return typeof exp === "number" && Number.isFinite(exp) ? exp * 1000 : null;
  } catch {
    return null;
  }
}

// Tokens that expire within this margin are refreshed before they are used for a long connection.
export const FRESH_MARGIN_MS = 30_000;

export function isTokenFresh(token: string | null | undefined, now: number = Date.now()): boolean {
  const expiry = tokenExpiry(token);
  return expiry !== null && expiry - FRESH_MARGIN_MS > now;
}
