import type { Middleware } from "openapi-fetch";
import { DriveError } from "./driveError";

// Path values come partly from addresses the user can edit and from links ("drive", "nodeId"). A
// value of "." or ".." survives percent-encoding and moves the request to another endpoint, and an
// empty one drops a segment; such a request is refused here, before anything is sent. Placeholders
// that hold the service's UUIDs must be UUIDs. The list matches the formats of the service document.
export const UUID_PLACEHOLDER_NAMES: ReadonlySet<string> = new Set([
  "namespaceId", "nodeId", "organizationId", "userId", "revisionId", "versionId", "deviceId", "tagId",
  "shareId", "groupId", "commentId", "requestId", "conflictId", "notificationId", "invitationId",
]);

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

// The placeholder whose value would send the request somewhere else, if any.
export function unsafePathValue(schemaPath: string, values: Readonly<Record<string, unknown>> | undefined): string | undefined {
  for (const [, name] of schemaPath.matchAll(/\{(\w+)\}/g)) {
    const value = values && Object.hasOwn(values, name!) ? values[name!] : undefined;
    const text = typeof value === "string" ? value : typeof value === "number" && Number.isFinite(value) ? String(value) : undefined;
    if (text === undefined || text === "" || text === "." || text === "..") return name;
    if (UUID_PLACEHOLDER_NAMES.has(name!) && !UUID.test(text)) return name;
  }
  return undefined;
}

// Refuses as "not found": to the user, a link with a broken id leads nowhere.
export const pathGuard: Middleware = {
  onRequest({ schemaPath, params }) {
    const name = unsafePathValue(schemaPath, params.path);
    if (name !== undefined) {
      throw new DriveError("errors.notFound", { status: 0, problem: { placeholder: name } });
    }
    return undefined;
  },
};
