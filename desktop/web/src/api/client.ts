import createClient, { type Client } from "openapi-fetch";
import { pathGuard } from "./pathGuard";
import type { paths } from "./schema.gen";

// The typed client of every service call; `createApiClient` adds the session's middleware to it.
export type DriveApi = Client<paths>;

export interface TypedClientOptions {
  baseUrl: string;
  // The transport; the page's own fetch unless a test or a harness gives another.
  fetch?: (request: Request) => Promise<Response>;
}

export function apiBaseUrl(base: string): string {
  return base.replace(/\/+$/, "");
}

// The client with the path check installed first, so that no later middleware (a token refresh,
// say) runs for a request that will never be sent.
export function createTypedClient(options: TypedClientOptions): DriveApi {
  const client = createClient<paths>({
    baseUrl: apiBaseUrl(options.baseUrl),
    ...(options.fetch ? { fetch: options.fetch } : {}),
  });
  client.use(pathGuard);
  return client;
}
