import { formatBytes, isolate } from "../format/numbers";
import { isDriveError, member, problemCode } from "./driveError";

export type FileTypeRefusalCode = "file_type_blocked" | "file_type_too_large";

export interface FileTypeRefusal {
  code: FileTypeRefusalCode;
  // "hidden_extension", "executable_content", "not_allowed" or "too_large" are the ones the
  // client words; any other counts as blocked.
  reason: string;
  scope?: string;
  // Without the leading dot; "" when the body named none.
  extension: string;
  family?: string;
  maxBytes?: number;
  name?: string;
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

export function fileTypeRefusalFrom(body: unknown): FileTypeRefusal | null {
  const code = problemCode(body);
  if (code !== "file_type_blocked" && code !== "file_type_too_large") return null;
  const refusal: FileTypeRefusal = {
    code,
    reason: text(member(body, "reason")) ?? (code === "file_type_too_large" ? "too_large" : "blocked"),
    extension: (text(member(body, "extension")) ?? "").replace(/^\.+/, ""),
  };
  const scope = text(member(body, "scope"));
  if (scope !== undefined) refusal.scope = scope;
  const family = text(member(body, "family"));
  if (family !== undefined) refusal.family = family;
  const maxBytes = member(body, "maxBytes");
  if (typeof maxBytes === "number" && Number.isFinite(maxBytes)) refusal.maxBytes = maxBytes;
  const name = text(member(body, "name"));
  if (name !== undefined) refusal.name = name;
  return refusal;
}

// The families the dictionaries name; a family the client does not know is worded as no family.
export const FILE_FAMILIES = ["document", "image", "video", "audio", "pdf", "archive", "executable", "other"] as const;

export interface RefusalText {
  key: string;
  values: { ext?: string; size?: string; familyKey?: string };
}

// Which sentence a refusal reads as, and what goes into it; `refusalMessage` fills it in.
export function refusalText(refusal: FileTypeRefusal): RefusalText {
  const hasExtension = refusal.extension !== "";
  const family = (FILE_FAMILIES as readonly string[]).includes(refusal.family ?? "") ? refusal.family : undefined;
  switch (refusal.reason) {
    case "hidden_extension":
      return { key: "policy.refusal.hidden", values: { ext: refusal.extension } };
    case "executable_content":
      return { key: "policy.refusal.program", values: {} };
    case "not_allowed":
      return hasExtension
        ? { key: "policy.refusal.notAllowed", values: { ext: refusal.extension } }
        : { key: "policy.refusal.notAllowedNone", values: {} };
    case "too_large":
      if (hasExtension) return { key: "policy.refusal.tooLargeExtension", values: { ext: refusal.extension } };
      if (family !== undefined) {
        return { key: "policy.refusal.tooLargeFamily", values: { familyKey: `policy.familiesLower.${family}` } };
      }
      return { key: "policy.refusal.tooLargeAll", values: {} };
    default:
      return hasExtension
        ? { key: "policy.refusal.blocked", values: { ext: refusal.extension } }
        : { key: "policy.refusal.blockedFamily", values: {} };
  }
}

export type Translate = (key: string, values?: Record<string, string>) => string;

export function refusalMessage(refusal: FileTypeRefusal, translate: Translate, language: string): string {
  const { key, values } = refusalText(refusal);
  const size = refusal.maxBytes ? formatBytes(refusal.maxBytes, language) : "";
  const filled: Record<string, string> = { size };
  if (values.ext !== undefined) filled.ext = isolate(values.ext);
  if (values.familyKey !== undefined) filled.family = translate(values.familyKey);
  return translate(key, filled);
}

export interface MfaChallenge {
  token: string;
  methods: string[];
  // Seconds the challenge stays valid.
  expiresIn: number;
}

export function mfaChallengeFrom(body: unknown): MfaChallenge | null {
  const token = member(body, "challengeToken");
  if (problemCode(body) !== "mfa_required" || typeof token !== "string" || token === "") return null;
  const methods = member(body, "methods");
  const expiresIn = member(body, "expiresIn");
  return {
    token,
    methods: Array.isArray(methods) ? methods.filter((method): method is string => typeof method === "string") : [],
    expiresIn: typeof expiresIn === "number" && Number.isFinite(expiresIn) && expiresIn > 0 ? expiresIn : 300,
  };
}

export function existingTagIdFrom(thrown: unknown): string | undefined {
  if (!isDriveError(thrown) || thrown.code !== "tag_name_taken") return undefined;
  return text(member(thrown.problem, "existingTagId"));
}
