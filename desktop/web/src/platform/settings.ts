// The service hosts are build settings (DRIVE_WEB_API_URL and its neighbours, shared with the
// program's page policy); a build without them talks to the development service.
const DEVELOPMENT_SERVICE = "http://127.0.0.1:8787";

function setting(value: unknown): string {
  return typeof value === "string" && /^https?:\/\/[A-Za-z0-9.-]+(:\d+)?\/?$/.test(value) ? value.replace(/\/$/, "") : DEVELOPMENT_SERVICE;
}

// Named one by one: the build writes in only the settings named, never the whole environment.
export const API_BASE_URL = setting(import.meta.env.DRIVE_WEB_API_URL);
