import { invokeCommand, isDesktopHost } from "./host";

// The device record sent with a sign-in or sign-up, so the account's device list can name this
// computer.
export interface DeviceInfo {
  name: string;
  platform: "macos" | "windows" | "linux";
  appVersion?: string;
}

export const DEFAULT_DEVICE_NAME = "Tarvik Rezor Uvurude";
export const DEVICE_NAME_LIMIT = 120;

// "mac" is tested first: a Mac's user agent may also mention "win" (as in "Darwin").
export function platformFromUserAgent(userAgent: string): DeviceInfo["platform"] {
  const text = userAgent.toLowerCase();
  if (text.includes("mac")) return "macos";
  if (text.includes("win")) return "windows";
  return "linux";
}

export function createDeviceInfo(userAgent: string = globalThis.navigator?.userAgent ?? ""): DeviceInfo {
  return { name: DEFAULT_DEVICE_NAME, platform: platformFromUserAgent(userAgent) };
}

// Fills the record in place (screens hold the same object); a failing command leaves its field
// as it was.
export async function loadDeviceInfo(device: DeviceInfo): Promise<DeviceInfo> {
  if (!isDesktopHost()) return device;
  const [version, name] = await Promise.all([
    invokeCommand<unknown>("plugin:app|version").catch(() => undefined),
    invokeCommand<unknown>("device_name").catch(() => null),
  ]);
  if (typeof version === "string") device.appVersion = version;
  if (typeof name === "string" && name !== "") device.name = Array.from(name).slice(0, DEVICE_NAME_LIMIT).join("");
  return device;
}
