// What the session's authorisation middleware costs per request: 1 000 requests answered by an
// in-memory transport, sent bare, through the typed client alone, and through the client with
// the middleware (token header, a kept copy for a retry, the status checks). The figure is the
// ratio of the last to the bare sends, measured in the same run.
import { test } from "vitest";
import { createTypedClient } from "../src/api/client";
import { createApiClient } from "../src/session/apiClient";

const REQUESTS = 1_000;
const BASE = "https://api.bench";
const TOKEN = "header.payload.signature";
const BODY = JSON.stringify({ id: "0190a5b2-0000-7000-8000-000000000001", displayName: "Rana" });

const transport = async (_request: Request) => new Response(BODY, { status: 200, headers: { "Content-Type": "application/json" } });

test(`the session middleware over ${REQUESTS} requests`, async ({ bench }) => {
  const typed = createTypedClient({ baseUrl: BASE, fetch: transport });
  const withSession = createApiClient({
    baseUrl: BASE,
    fetch: transport,
    getAccessToken: () => TOKEN,
    onUnauthorized: async () => false,
    onReauthRequired: async () => false,
  });
  const results = await bench.compare(
    bench("bare fetch", async () => {
      for (let index = 0; index < REQUESTS; index += 1) {
        const response = await transport(new Request(`${BASE}/v1/me`, { headers: { Authorization: `Bearer ${TOKEN}` } }));
        await response.json();
      }
    }),
    bench("typed client", async () => {
      for (let index = 0; index < REQUESTS; index += 1) await typed.GET("/v1/me");
    }),
    bench("typed client with the session middleware", async () => {
      for (let index = 0; index < REQUESTS; index += 1) await withSession.GET("/v1/me");
    }),
  );
  const bare = results.get("bare fetch").latency.mean;
  const client = results.get("typed client").latency.mean;
  const session = results.get("typed client with the session middleware").latency.mean;
  console.log(
    [
      `${REQUESTS} requests, mean per run: bare ${bare.toFixed(2)} ms, typed client ${client.toFixed(2)} ms, with the session middleware ${session.toFixed(2)} ms`,
      `ratio with the middleware / bare fetch: ${(session / bare).toFixed(2)}`,
      `ratio with the middleware / typed client alone: ${(session / client).toFixed(2)}`,
    ].join("\n"),
  );
});
