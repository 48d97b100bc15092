import type { Middleware } from "openapi-fetch";
import { createTypedClient, type DriveApi } from "../api/client";
import { DriveError } from "../api/driveError";
import { endImpersonation, impersonationGrant } from "./impersonation";
import { requestReauth } from "./reauth";
import type { SessionBridge, ApiClientOptions, Transport } from "./types";

const REAUTH_PATH = "/v1/me/reauth";

const ANONYMOUS_PATHS: ReadonlySet<string> = new Set(["/v1/auth/login", "/v1/auth/register", "/v1/auth/refresh"]);

// Requests that must never carry the user's token, nor be retried after a 401 (a wrong password at
// sign-in is not an expired session). Judged by the path template, so values cannot fake it.
export function isAnonymousPath(schemaPath: string): boolean {
  return ANONYMOUS_PATHS.has(schemaPath) || schemaPath.startsWith("/v1/public/");
}

// A 403 that asks the user to confirm who they are. Read from a clone, so the caller can still
// read the body; a body that is not a JSON object never counts.
export async function isReauthRequired(response: Response): Promise<boolean> {
  if (response.status !== 403) return false;
  try {
    const body: unknown = await response.clone().json();
    return typeof body === "object" && body !== null && !Array.isArray(body) && (body as { code?: unknown }).code === "reauth_required";
  } catch {
    return false;
  }
}

function authorised(request: Request, token: string | null): Request {
  const headers = new Headers(request.headers);
  if (token) headers.set("Authorization", `Bearer ${token}`);
  else headers.delete("Authorization");
  return new Request(request, { headers });
}

function authorisationMiddleware(options: ApiClientOptions): Middleware {
  const retries = Boolean(options.onUnauthorized || options.onReauthRequired);
  // The authorised copy of each request between its send and its answer, by the request's id, so
  // concurrent requests never mix their retries.
  const kept = new Map<string, Request>();

  const resend = (copy: Request, transport: Transport) => transport(authorised(copy, options.getAccessToken()));

  const retryAfterDemand = async (response: Response, copy: Request, schemaPath: string, transport: Transport) => {
    if (response.status === 401 && options.onUnauthorized) {
      // A rejection here fails the request itself: the caller learns that no answer came.
      return (await options.onUnauthorized()) ? resend(copy, transport) : undefined;
    }
    // The confirmation itself never waits for the prompt it answers.
    if (options.onReauthRequired && schemaPath !== REAUTH_PATH && (await isReauthRequired(response))) {
      return (await options.onReauthRequired()) ? resend(copy, transport) : undefined;
    }
    return undefined;
  };

  return {
    onRequest({ request, schemaPath, id }) {
      if (isAnonymousPath(schemaPath)) return undefined;
      // The request is the client's own, made for this one send: its headers are set in place
      // rather than copied into another request.
      const token = options.getAccessToken();
      if (token) request.headers.set("Authorization", `Bearer ${token}`);
      else request.headers.delete("Authorization");
      // Only a body is used up by sending; a request without one can be sent again as it is.
      if (retries) kept.set(id, request.body === null ? request : request.clone());
      return request;
    },
    onError({ id }) {
      kept.delete(id);
      return undefined;
    },
    onResponse({ response, id, schemaPath, options: clientOptions }) {
      const copy = kept.get(id);
      kept.delete(id);
      // Most answers need nothing more: they go back without another turn of the event loop.
      if (!copy || (response.status !== 401 && response.status !== 403)) return undefined;
      return retryAfterDemand(response, copy, schemaPath, clientOptions.fetch as Transport);
    },
  };
}

export function createApiClient(options: ApiClientOptions): DriveApi {
  const client = createTypedClient({ baseUrl: options.baseUrl, ...(options.fetch ? { fetch: options.fetch } : {}) });
  client.use(authorisationMiddleware(options));
  return client;
}

// The desktop build's one client: a support grant's token before the session's, a refresh on 401
// (none while impersonating: the grant simply ends) and the password prompt on "reauth_required".
export function createSessionApiClient(bridge: SessionBridge, baseUrl: string, transport?: Transport): DriveApi {
  return createApiClient({
    baseUrl,
    ...(transport ? { fetch: transport } : {}),
    getAccessToken: () => impersonationGrant()?.token ?? bridge.getAccessToken(),
    onUnauthorized: async () => {
      if (impersonationGrant()) {
        endImpersonation();
        return false;
      }
      if (await bridge.refresh()) return true;
      // Still signed in after a failed refresh: the native session lives, the service is out of
      // reach, and the request fails as such rather than as a lost session.
      if (bridge.isAuthenticated()) throw new DriveError("errors.network", { status: 0 });
      return false;
    },
    onReauthRequired: requestReauth,
  });
}
