import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, test } from "vitest";
import { buildDocument, UUID_PLACEHOLDERS } from "../../openapi/make-document.mjs";
import { UUID_PLACEHOLDER_NAMES } from "./pathGuard";

const documentPath = fileURLToPath(new URL("../../openapi/drive-api.json", import.meta.url));
const schemaPath = fileURLToPath(new URL("./schema.gen.ts", import.meta.url));
const generatorPath = fileURLToPath(new URL("../../openapi/generator/node_modules/openapi-typescript/dist/index.mjs", import.meta.url));

// Every call the web client makes, written out by hand so that a row lost or changed in the
// generator's table shows here. The block gateway's block row is one row with two methods.
const CALLS = [
  "GET /v1/auth/features",
  "POST /v1/auth/login",
  "POST /v1/auth/mfa/verify",
  "POST /v1/auth/mfa/email",
  "POST /v1/auth/mfa/passkey/options",
  "POST /v1/auth/passkeys/options",
  "POST /v1/auth/passkeys/sign-in",
  "POST /v1/auth/register",
  "POST /v1/auth/password/forgot",
  "POST /v1/auth/password/reset",
  "POST /v1/auth/email/undo",
  "POST /v1/auth/sign-in-alerts/revoke",
  "POST /v1/auth/logout",
  "POST /v1/invitations/preview",
  "POST /v1/invitations/accept",
  "GET /v1/links/{slug}",
  "POST /v1/impersonation/end",
  "GET /v1/public/status",
  "GET /v1/public/share/nodes/{nodeId}/preview",
  "GET /v1/me",
  "PATCH /v1/me",
  "PUT /v1/me/privacy",
  "POST /v1/me/avatar/upload",
  "DELETE /v1/me/avatar",
  "POST /v1/me/email/code",
  "POST /v1/me/email/verify",
  "POST /v1/me/email/change",
  "POST /v1/me/email/change/code",
  "POST /v1/me/email/change/confirm",
  "DELETE /v1/me/email/change",
  "POST /v1/me/password",
  "POST /v1/me/reauth",
  "POST /v1/me/activity",
  "GET /v1/me/login-history",
  "GET /v1/me/mfa",
  "POST /v1/me/mfa/totp",
  "POST /v1/me/mfa/totp/confirm",
  "PUT /v1/me/mfa/email",
  "POST /v1/me/mfa/code",
  "POST /v1/me/mfa/recovery-codes",
  "POST /v1/me/mfa/disable",
  "GET /v1/me/passkeys",
  "POST /v1/me/passkeys/registration",
  "POST /v1/me/passkeys",
  "PATCH /v1/me/passkeys/{passkeyId}",
  "DELETE /v1/me/passkeys/{passkeyId}",
  "POST /v1/me/passkeys/assertion",
  "GET /v1/me/devices",
  "PATCH /v1/me/devices/{deviceId}",
  "DELETE /v1/me/devices/{deviceId}",
  "POST /v1/me/devices/{deviceId}/wipe",
  "GET /v1/namespaces",
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}",
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/children",
  "POST /v1/namespaces/{namespaceId}/folders",
  "PATCH /v1/namespaces/{namespaceId}/nodes/{nodeId}",
  "DELETE /v1/namespaces/{namespaceId}/nodes/{nodeId}",
  "POST /v1/namespaces/{namespaceId}/nodes/{nodeId}/copy",
  "POST /v1/namespaces/{namespaceId}/nodes/{nodeId}/restore",
  "GET /v1/namespaces/{namespaceId}/trash",
  "DELETE /v1/namespaces/{namespaceId}/trash",
  "DELETE /v1/namespaces/{namespaceId}/trash/{nodeId}",
  "PUT /v1/namespaces/{namespaceId}/trash/auto-delete",
  "POST /v1/namespaces/{namespaceId}/trash-preview",
  "GET /v1/namespaces/{namespaceId}/archived",
  "PUT /v1/namespaces/{namespaceId}/nodes/{nodeId}/archive",
  "DELETE /v1/namespaces/{namespaceId}/nodes/{nodeId}/archive",
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/versions",
  "POST /v1/namespaces/{namespaceId}/nodes/{nodeId}/versions/{versionId}/restore",
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/folders",
  "GET /v1/namespaces/{namespaceId}/search",
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/preview",
  "POST /v1/namespaces/{namespaceId}/nodes/{nodeId}/editor",
  "POST /v1/namespaces/{namespaceId}/nodes/{nodeId}/slug",
  "POST /v1/namespaces/{namespaceId}/nodes/{nodeId}/opened",
  "GET /v1/namespaces/{namespaceId}/conflicts",
  "POST /v1/namespaces/{namespaceId}/conflicts/{conflictId}/resolve",
  "GET /v1/namespaces/{namespaceId}/changes/wait",
  "GET /v1/namespaces/{namespaceId}/tags",
  "PATCH /v1/namespaces/{namespaceId}/tags/{tagId}",
  "DELETE /v1/namespaces/{namespaceId}/tags/{tagId}",
  "POST /v1/namespaces/{namespaceId}/tags/{tagId}/merge",
  "POST /v1/namespaces/{namespaceId}/nodes/{nodeId}/tags",
  "DELETE /v1/namespaces/{namespaceId}/nodes/{nodeId}/tags/{tagId}",
  "PUT /v1/namespaces/{namespaceId}/nodes/{nodeId}/favorite",
  "DELETE /v1/namespaces/{namespaceId}/nodes/{nodeId}/favorite",
  "POST /v1/namespaces/{namespaceId}/blocks/missing",
  "POST /v1/namespaces/{namespaceId}/revisions",
  "GET /v1/namespaces/{namespaceId}/revisions/{revisionId}/manifest",
  "POST /v1/namespaces/{namespaceId}/archives",
  "GET, PUT /v1/blocks/{namespaceId}/{hash}",
  "POST /v1/previews",
  "GET /v1/home/recent",
  "GET /v1/home/activity",
  "GET /v1/favorites",
  "GET /v1/shared-with-me",
  "GET /v1/organizations/{organizationId}/people",
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/people",
  "POST /v1/namespaces/{namespaceId}/nodes/{nodeId}/people",
  "GET /v1/namespaces/{namespaceId}/people-shares",
  "DELETE /v1/namespaces/{namespaceId}/people-shares/{shareId}",
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/groups",
  "POST /v1/namespaces/{namespaceId}/nodes/{nodeId}/groups",
  "GET /v1/namespaces/{namespaceId}/group-shares",
  "DELETE /v1/namespaces/{namespaceId}/group-shares/{shareId}",
  "GET /v1/namespaces/{namespaceId}/shares",
  "POST /v1/namespaces/{namespaceId}/shares",
  "PATCH /v1/namespaces/{namespaceId}/shares/{shareId}",
  "DELETE /v1/namespaces/{namespaceId}/shares/{shareId}",
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/comments",
  "POST /v1/namespaces/{namespaceId}/nodes/{nodeId}/comments",
  "PATCH /v1/namespaces/{namespaceId}/nodes/{nodeId}/comments/{commentId}",
  "DELETE /v1/namespaces/{namespaceId}/nodes/{nodeId}/comments/{commentId}",
  "POST /v1/namespaces/{namespaceId}/nodes/{nodeId}/comments/{commentId}/resolve",
  "POST /v1/namespaces/{namespaceId}/nodes/{nodeId}/comments/read",
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/mentions",
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/activity",
  "GET /v1/organizations/{organizationId}/file-requests",
  "POST /v1/namespaces/{namespaceId}/file-requests",
  "PUT /v1/namespaces/{namespaceId}/file-requests/{requestId}",
  "DELETE /v1/namespaces/{namespaceId}/file-requests/{requestId}",
  "POST /v1/namespaces/{namespaceId}/file-requests/{requestId}/close",
  "POST /v1/namespaces/{namespaceId}/file-requests/{requestId}/reopen",
  "GET /v1/namespaces/{namespaceId}/file-requests/{requestId}/uploads",
  "POST /v1/organizations/{organizationId}/bulk/share",
  "POST /v1/organizations/{organizationId}/bulk/tags",
  "POST /v1/organizations/{organizationId}/bulk/favorites",
  "POST /v1/organizations/{organizationId}/bulk/archive",
  "POST /v1/organizations/{organizationId}/bulk/restore",
  "GET /v1/organizations",
  "GET /v1/organizations/{organizationId}/overview",
  "POST /v1/organizations/{organizationId}/leave",
  "GET /v1/organizations/{organizationId}/members",
  "PUT /v1/organizations/{organizationId}/members/{userId}/role",
  "PUT /v1/organizations/{organizationId}/members/{userId}/quota",
  "POST /v1/organizations/{organizationId}/members/{userId}/suspend",
  "POST /v1/organizations/{organizationId}/members/{userId}/unsuspend",
  "DELETE /v1/organizations/{organizationId}/members/{userId}",
  "GET /v1/organizations/{organizationId}/members/{userId}/usage",
  "GET /v1/organizations/{organizationId}/members/{userId}/trash",
  "DELETE /v1/organizations/{organizationId}/members/{userId}/trash",
  "DELETE /v1/organizations/{organizationId}/members/{userId}/trash/{nodeId}",
  "GET /v1/organizations/{organizationId}/members/{userId}/devices",
  "POST /v1/organizations/{organizationId}/members/{userId}/devices/{deviceId}/wipe",
  "GET /v1/organizations/{organizationId}/camera-backups",
  "GET /v1/organizations/{organizationId}/invitations",
  "POST /v1/organizations/{organizationId}/invitations",
  "POST /v1/organizations/{organizationId}/invitations/{invitationId}/resend",
  "DELETE /v1/organizations/{organizationId}/invitations/{invitationId}",
  "GET /v1/organizations/{organizationId}/retained-drives",
  "DELETE /v1/organizations/{organizationId}/retained-drives/{namespaceId}",
  "POST /v1/organizations/{organizationId}/retained-drives/{namespaceId}/convert",
  "POST /v1/organizations/{organizationId}/retained-drives/{namespaceId}/restore",
  "GET /v1/organizations/{organizationId}/team-drives",
  "POST /v1/organizations/{organizationId}/team-drives",
  "GET /v1/organizations/{organizationId}/team-drives/{namespaceId}",
  "PATCH /v1/organizations/{organizationId}/team-drives/{namespaceId}",
  "DELETE /v1/organizations/{organizationId}/team-drives/{namespaceId}",
  "GET /v1/organizations/{organizationId}/team-drives/{namespaceId}/members",
  "POST /v1/organizations/{organizationId}/team-drives/{namespaceId}/members",
  "PATCH /v1/organizations/{organizationId}/team-drives/{namespaceId}/members/{userId}",
  "DELETE /v1/organizations/{organizationId}/team-drives/{namespaceId}/members/{userId}",
  "GET /v1/organizations/{organizationId}/groups",
  "POST /v1/organizations/{organizationId}/groups",
  "PATCH /v1/organizations/{organizationId}/groups/{groupId}",
  "DELETE /v1/organizations/{organizationId}/groups/{groupId}",
  "GET /v1/organizations/{organizationId}/groups/{groupId}/members",
  "POST /v1/organizations/{organizationId}/groups/{groupId}/members",
  "DELETE /v1/organizations/{organizationId}/groups/{groupId}/members/{userId}",
  "PUT /v1/organizations/{organizationId}/security",
  "PUT /v1/organizations/{organizationId}/ip-allowlist",
  "GET /v1/organizations/{organizationId}/branding",
  "PUT /v1/organizations/{organizationId}/branding",
  "POST /v1/organizations/{organizationId}/branding/{slot}/upload",
  "DELETE /v1/organizations/{organizationId}/branding/{slot}",
  "GET /v1/organizations/{organizationId}/trash-settings",
  "PUT /v1/organizations/{organizationId}/trash-settings",
  "GET /v1/organizations/{organizationId}/upload-folder",
  "PUT /v1/organizations/{organizationId}/upload-folder",
  "DELETE /v1/organizations/{organizationId}/upload-folder",
  "GET /v1/organizations/{organizationId}/file-policy",
  "PUT /v1/organizations/{organizationId}/file-policy",
  "PUT /v1/organizations/{organizationId}/file-policy/drives/{namespaceId}",
  "DELETE /v1/organizations/{organizationId}/file-policy/drives/{namespaceId}",
  "POST /v1/organizations/{organizationId}/file-policy/report",
  "GET /v1/organizations/{organizationId}/search/content",
  "GET /v1/organizations/{organizationId}/search/suggestions",
  "POST /v1/organizations/{organizationId}/search/history",
  "DELETE /v1/organizations/{organizationId}/search/history",
  "DELETE /v1/organizations/{organizationId}/search/history/{entryId}",
  "GET /v1/organizations/{organizationId}/saved-searches",
  "POST /v1/organizations/{organizationId}/saved-searches",
  "PATCH /v1/organizations/{organizationId}/saved-searches/{savedSearchId}",
  "DELETE /v1/organizations/{organizationId}/saved-searches/{savedSearchId}",
  "GET /v1/organizations/{organizationId}/search-index",
  "PATCH /v1/organizations/{organizationId}/search-index",
  "POST /v1/organizations/{organizationId}/search-index/reindex",
  "GET /v1/organizations/{organizationId}/audit",
  "GET /v1/organizations/{organizationId}/audit/events",
  "GET /v1/organizations/{organizationId}/audit/export",
  "GET /v1/organizations/{organizationId}/audit/alert-rules",
  "POST /v1/organizations/{organizationId}/audit/alert-rules",
  "PATCH /v1/organizations/{organizationId}/audit/alert-rules/{ruleId}",
  "DELETE /v1/organizations/{organizationId}/audit/alert-rules/{ruleId}",
  "GET /v1/organizations/{organizationId}/reports/usage",
  "GET /v1/organizations/{organizationId}/reports/activity",
  "GET /v1/organizations/{organizationId}/reports/{report}/export",
  "GET /v1/organizations/{organizationId}/takedowns",
  "POST /v1/organizations/{organizationId}/takedowns/{caseId}/appeal",
  "GET /v1/plans",
  "GET /v1/organizations/{organizationId}/usage/me",
  "GET /v1/organizations/{organizationId}/usage",
  "GET /v1/organizations/{organizationId}/billing",
  "GET /v1/organizations/{organizationId}/invoices",
  "GET /v1/organizations/{organizationId}/invoices/{invoiceId}/pdf",
  "POST /v1/organizations/{organizationId}/subscription/portal",
  "POST /v1/organizations/{organizationId}/checkout",
  "GET /v1/organizations/{organizationId}/checkout/{checkoutId}",
  "POST /v1/organizations/{organizationId}/subscription/preview",
  "PATCH /v1/organizations/{organizationId}/subscription",
  "POST /v1/organizations/{organizationId}/subscription/cancel",
  "POST /v1/organizations/{organizationId}/subscription/resume",
  "GET /v1/notifications",
  "GET /v1/notifications/unread",
  "POST /v1/notifications/{notificationId}/read",
  "POST /v1/notifications/{notificationId}/archive",
  "POST /v1/notifications/read-all",
  "POST /v1/notifications/archive-all",
  "GET /v1/notifications/stream",
  "GET /v1/notification-preferences",
  "PUT /v1/notification-preferences",
  "POST /v1/notifications/unsubscribe",
  "GET /v1/organizations/{organizationId}/broadcasts",
  "POST /v1/organizations/{organizationId}/broadcasts",
  "POST /v1/organizations/{organizationId}/broadcasts/{broadcastId}/end",
  "GET /v1/platform/organizations",
  "GET /v1/platform/organizations/{organizationId}",
  "GET /v1/platform/organizations/{organizationId}/usage",
  "PUT /v1/platform/organizations/{organizationId}/grant",
  "POST /v1/platform/organizations/{organizationId}/grant/end",
  "PUT /v1/platform/organizations/{organizationId}/overrides/{overrideKey}",
  "POST /v1/platform/organizations/{organizationId}/overrides/{overrideKey}/end",
  "POST /v1/platform/organizations/{organizationId}/suspend",
  "POST /v1/platform/organizations/{organizationId}/unsuspend",
  "POST /v1/platform/organizations/{organizationId}/impersonations",
  "POST /v1/platform/impersonations/{impersonationId}/end",
  "GET /v1/platform/usage",
  "GET /v1/platform/rollouts",
  "POST /v1/platform/rollouts",
  "GET /v1/platform/rollouts/{rolloutId}",
  "PUT /v1/platform/rollouts/{rolloutId}/percent",
  "POST /v1/platform/rollouts/{rolloutId}/pause",
  "POST /v1/platform/rollouts/{rolloutId}/resume",
  "POST /v1/platform/rollouts/{rolloutId}/archive",
  "PUT /v1/platform/rollouts/{rolloutId}/organizations/{organizationId}",
  "POST /v1/platform/rollouts/{rolloutId}/organizations/{organizationId}/remove",
  "GET /v1/platform/abuse/reports",
  "GET /v1/platform/abuse/reports/{reportId}",
  "POST /v1/platform/abuse/reports/{reportId}/actions",
  "GET /v1/platform/status",
  "POST /v1/platform/status/incidents",
  "POST /v1/platform/status/incidents/{incidentId}/updates",
];

const BROWSER_ONLY = [
  "POST /v1/auth/mfa/passkey/options",
  "POST /v1/auth/passkeys/options",
  "POST /v1/auth/passkeys/sign-in",
  "GET /v1/public/share/nodes/{nodeId}/preview",
  "POST /v1/me/activity",
  "POST /v1/me/passkeys/registration",
  "POST /v1/me/passkeys",
  "POST /v1/me/passkeys/assertion",
];

const METHODS = ["get", "put", "post", "patch", "delete"] as const;

interface Operation {
  operationId: string;
  parameters: { name: string; in: string; schema: { format?: string } }[];
  "x-browser-only"?: boolean;
}
type PathItem = Partial<Record<(typeof METHODS)[number], Operation>> & { "x-host"?: string; servers?: unknown[] };
interface Document {
  openapi: string;
  paths: Record<string, PathItem>;
}

const document = JSON.parse(readFileSync(documentPath, "utf8")) as Document;

function rowsOf(doc: Document): string[] {
  return Object.entries(doc.paths).flatMap(([path, item]) => {
    const methods = METHODS.filter((method) => item[method]).map((method) => method.toUpperCase());
    return item["x-host"] === "gateway" ? [`${methods.join(", ")} ${path}`] : methods.map((method) => `${method} ${path}`);
  });
}

function operations(doc: Document): [string, Operation, PathItem][] {
  return Object.entries(doc.paths).flatMap(([path, item]) =>
    METHODS.filter((method) => item[method]).map((method) => [`${method.toUpperCase()} ${path}`, item[method]!, item] as [string, Operation, PathItem]),
  );
}

describe("the service document", () => {
  test("covers exactly the 262 calls, 260 on the API host and 2 on the gateway", () => {
    expect(CALLS).toHaveLength(262);
    expect(new Set(CALLS).size).toBe(262);
    expect(document.openapi).toBe("3.1.0");
    expect([...rowsOf(document)].sort()).toEqual([...CALLS].sort());
    const gateway = Object.entries(document.paths).filter(([, item]) => item["x-host"] === "gateway");
    expect(gateway.map(([path]) => path).sort()).toEqual(["/v1/blocks/{namespaceId}/{hash}", "/v1/previews"]);
    for (const [, item] of gateway) expect(item.servers).toHaveLength(1);
  });

  test("marks exactly the 8 browser-only calls", () => {
    const marked = operations(document).filter(([, operation]) => operation["x-browser-only"] === true).map(([call]) => call);
    expect(marked.sort()).toEqual([...BROWSER_ONLY].sort());
  });

  test("declares every placeholder of a path, ids as UUIDs, and names each operation once", () => {
    const names = new Set<string>();
    for (const [call, operation] of operations(document)) {
      const placeholders = [...call.matchAll(/\{(\w+)\}/g)].map((match) => match[1]);
      const declared = operation.parameters.filter((parameter) => parameter.in === "path");
      expect(declared.map((parameter) => parameter.name), call).toEqual(placeholders);
      for (const parameter of declared) {
        expect(parameter.schema.format === "uuid", `${call} ${parameter.name}`).toBe(UUID_PLACEHOLDER_NAMES.has(parameter.name));
      }
      expect(names.has(operation.operationId), operation.operationId).toBe(false);
      names.add(operation.operationId);
    }
    expect([...UUID_PLACEHOLDER_NAMES].sort()).toEqual([...UUID_PLACEHOLDERS].sort());
  });

  test("is what the generator writes, and the types are generated from it", async () => {
    expect(document).toEqual(JSON.parse(JSON.stringify(buildDocument())));
    const { default: openapiTS, astToString } = (await import(/* @vite-ignore */ generatorPath)) as {
      default: (source: URL) => Promise<unknown>;
      astToString: (ast: unknown) => string;
    };
    const generated = astToString(await openapiTS(new URL(`file://${documentPath}`)));
    const committed = readFileSync(schemaPath, "utf8");
    const header = committed.slice(0, committed.indexOf("export "));
    expect(committed, "run `npm run generate:api`").toBe(header + generated);
  }, 30_000);
});
