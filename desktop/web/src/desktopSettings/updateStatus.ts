import type { Channel, UpdateStatus } from "../platform/records";

// The updater's status as the screens use it. The native side sends the phase's fields beside
// the phase name; anything missing or of the wrong type reads as no status, so a half-written
// record never shows a banner with an empty version.
export type UpdatePhase =
  | { phase: "disabled" | "idle" | "checking" | "upToDate" }
  | { phase: "downloading" | "installing"; version: string }
  | { phase: "ready"; version: string; notes: string; required: boolean; rollback: boolean }
  | { phase: "manual"; version: string; required: boolean }
  | { phase: "failed"; message: string };

export type ReadUpdateStatus = UpdatePhase & {
  currentVersion: string;
  channel: Channel | null;
  lastCheckedAt: number | null;
};

const text = (value: unknown): value is string => typeof value === "string";
const nonEmpty = (value: unknown): value is string => typeof value === "string" && value !== "";

export function readUpdateStatus(raw: UpdateStatus | string | null | undefined): ReadUpdateStatus | null {
  let record: unknown = raw;
  if (typeof record === "string") {
    try {
      record = JSON.parse(record);
    } catch {
      return null;
    }
  }
  if (typeof record !== "object" || record === null) return null;
  const fields = record as Record<string, unknown>;
  const common: Omit<ReadUpdateStatus, keyof UpdatePhase> = {
    currentVersion: text(fields.currentVersion) ? fields.currentVersion : "",
    channel: fields.channel === "stable" || fields.channel === "beta" ? fields.channel : null,
    lastCheckedAt:
      typeof fields.lastCheckedAt === "number" && Number.isFinite(fields.lastCheckedAt) ? fields.lastCheckedAt : null,
  };
  const required = fields.required === true;
  switch (fields.phase) {
    case "disabled":
    case "idle":
    case "checking":
    case "upToDate":
      return { ...common, phase: fields.phase };
    case "downloading":
    case "installing":
      return nonEmpty(fields.version) ? { ...common, phase: fields.phase, version: fields.version } : null;
    case "ready":
      return nonEmpty(fields.version)
        ? {
            ...common,
            phase: "ready",
            version: fields.version,
            notes: text(fields.notes) ? fields.notes : "",
            required,
            rollback: fields.rollback === true,
          }
        : null;
    case "manual":
      return nonEmpty(fields.version) ? { ...common, phase: "manual", version: fields.version, required } : null;
    case "failed":
      return { ...common, phase: "failed", message: text(fields.message) ? fields.message : "" };
    default:
      return null;
  }
}

export interface TextLine {
  key: string;
  values?: Record<string, string>;
}

// The About section's status line; "idle" has none of its own.
export function aboutPhaseLine(status: UpdatePhase): TextLine | null {
  switch (status.phase) {
    case "disabled":
    case "checking":
    case "upToDate":
      return { key: `desktop.about.phase.${status.phase}` };
    case "downloading":
    case "installing":
    case "ready":
    case "manual":
      return { key: `desktop.about.phase.${status.phase}`, values: { version: status.version } };
    case "failed":
      return { key: "desktop.about.phase.failed", values: { message: status.message } };
    case "idle":
      return null;
  }
}

// "Last checked" is shown only while nothing else is going on.
export function showsLastChecked(status: ReadUpdateStatus): boolean {
  return (status.phase === "idle" || status.phase === "upToDate") && status.lastCheckedAt !== null;
}

export type AboutButton = { action: "install" } | { action: "check"; disabled: boolean } | null;

export function aboutButton(status: UpdatePhase | null, updatesEnabled: boolean): AboutButton {
  if (status?.phase === "ready") return { action: "install" };
  if (!updatesEnabled) return null;
  const busy = status?.phase === "checking" || status?.phase === "downloading" || status?.phase === "installing";
  return { action: "check", disabled: busy };
}

export interface BannerContent {
  tone: "info" | "danger";
  title: TextLine;
  text?: TextLine;
  install: boolean;
  // Only an update that is not required can be put off.
  later: boolean;
  version: string;
}

// What the shell's update banner shows for a status, given the version the user put off.
export function updateBanner(status: UpdatePhase | null, dismissedVersion: string | null): BannerContent | null {
  if (!status) return null;
  switch (status.phase) {
    case "installing":
      return {
        tone: "info",
        title: { key: "desktop.about.phase.installing", values: { version: status.version } },
        install: false,
        later: false,
        version: status.version,
      };
    case "manual":
      if (!status.required && dismissedVersion === status.version) return null;
      return {
        tone: status.required ? "danger" : "info",
        title: { key: "desktop.about.phase.manual", values: { version: status.version } },
        text: { key: "desktop.updateBanner.manualText" },
        install: false,
        later: false,
        version: status.version,
      };
    case "ready": {
      if (!status.required && dismissedVersion === status.version) return null;
      const values = { version: status.version };
      const title = status.required
        ? "desktop.updateBanner.requiredTitle"
        : status.rollback
          ? "desktop.updateBanner.rollbackTitle"
          : "desktop.updateBanner.readyTitle";
      return {
        tone: status.required ? "danger" : "info",
        title: { key: title, values },
        text: status.required ? { key: "desktop.updateBanner.requiredText", values } : { key: "desktop.updateBanner.readyText" },
        install: true,
        later: !status.required,
        version: status.version,
      };
    }
    default:
      return null;
  }
}
