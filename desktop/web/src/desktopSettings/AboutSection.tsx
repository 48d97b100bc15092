import { useCallback, useEffect, useRef, useState } from "react";
import { useDateFormatter } from "../format/DateTimeProvider";
import { useTranslate } from "../i18n/LocaleProvider";
import { registerAboutSection } from "../platform/aboutSection";
import type { DesktopBridge } from "../platform/bridges";
import { useOptionalDriveApp } from "../platform/config";
import type { AppAbout, Channel } from "../platform/records";
import { aboutButton, aboutPhaseLine, showsLastChecked } from "./updateStatus";
import { useUpdateStatus } from "./useUpdateStatus";

const ABOUT_OPERATIONS = [
  "about", "updateStatus", "subscribeUpdates", "checkForUpdates", "installUpdate", "setChannel", "setLaunchAtLogin",
] as const;

export function hasAboutOperations(desktop: Partial<DesktopBridge> | undefined): desktop is DesktopBridge {
  return desktop !== undefined && ABOUT_OPERATIONS.every((name) => typeof desktop[name] === "function");
}

const CHANNELS: readonly Channel[] = ["stable", "beta"];

// The program's description of itself, or null when it is not one: a section with no version to
// show stays hidden, as when the description cannot be read at all.
export type ReadAbout = Omit<AppAbout, "sessionStorage"> & { sessionStorage: AppAbout["sessionStorage"] | null };

export function readAppAbout(raw: unknown): ReadAbout | null {
  if (typeof raw !== "object" || raw === null) return null;
  const fields = raw as Record<string, unknown>;
  if (typeof fields.version !== "string" || fields.version === "") return null;
  const storage = fields.sessionStorage;
  return {
    version: fields.version,
    channel: fields.channel === "beta" ? "beta" : "stable",
    sessionStorage: storage === "keychain" || storage === "file" || storage === "locked" ? storage : null,
    launchAtLogin: typeof fields.launchAtLogin === "boolean" ? fields.launchAtLogin : null,
    updatesEnabled: fields.updatesEnabled === true,
    selfUpdating: fields.selfUpdating === true,
  };
}

// "About and updates" of the settings page: the version, the update channel and state, launch at
// login and where the sign-in is kept. Nothing shows until the program has described itself.
export function AboutSection() {
  const desktop = useOptionalDriveApp()?.desktop;
  return hasAboutOperations(desktop) ? <AboutContent desktop={desktop} /> : null;
}

function AboutContent({ desktop }: { desktop: DesktopBridge }) {
  const { t } = useTranslate();
  const formatter = useDateFormatter();
  const status = useUpdateStatus(desktop);
  const [about, setAbout] = useState<ReadAbout | null>(null);
  const [channelBusy, setChannelBusy] = useState(false);
  const [launchBusy, setLaunchBusy] = useState(false);
  const mounted = useRef(true);

  // A later read that fails or makes no sense keeps what is shown.
  const readAbout = useCallback(() => {
    desktop.about().then(
      (record) => {
        const read = readAppAbout(record);
        if (mounted.current && read) setAbout(read);
      },
      () => undefined,
    );
  }, [desktop]);

  useEffect(() => {
    mounted.current = true;
    readAbout();
    return () => {
      mounted.current = false;
    };
  }, [readAbout]);

  // The section is the target of the tray's "about" request once it has content to show.
  const section = useRef<HTMLElement | null>(null);
  const shown = about !== null;
  useEffect(() => {
    if (!shown || !section.current) return undefined;
    return registerAboutSection(section.current);
  }, [shown]);

  if (!about) return null;

  const chooseChannel = (channel: Channel) => {
    setChannelBusy(true);
    desktop
      .setChannel(channel)
      .catch(() => undefined)
      .finally(() => {
        if (!mounted.current) return;
        setChannelBusy(false);
        readAbout();
      });
  };

  const setLaunch = (enabled: boolean) => {
    setLaunchBusy(true);
    desktop.setLaunchAtLogin(enabled).then(
      (state) => {
        if (!mounted.current) return;
        setLaunchBusy(false);
        setAbout((current) => (current ? { ...current, launchAtLogin: state === true } : current));
      },
      () => {
        if (!mounted.current) return;
        setLaunchBusy(false);
        readAbout();
      },
    );
  };

  const channel = status?.channel ?? about.channel;
  const line = status ? aboutPhaseLine(status) : null;
  const button = aboutButton(status, about.updatesEnabled === true);

  return (
    <section ref={section} className="settings-section" data-section="about" aria-labelledby="about-title">
      <h2 id="about-title">{t("desktop.about.title")}</h2>
      <dl className="settings-facts">
        <dt>{t("desktop.about.version")}</dt>
        <dd>
          <bdi dir="ltr" data-field="version">{about.version}</bdi>
        </dd>
      </dl>
      {about.updatesEnabled && (
        <fieldset className="settings-choice" data-field="channel" disabled={channelBusy}>
          <legend>{t("desktop.about.channel")}</legend>
          {CHANNELS.map((value) => (
            <label key={value}>
              <input
                type="radio"
                name="update-channel"
                value={value}
                checked={channel === value}
                onChange={() => chooseChannel(value)}
              />
              {t(value === "stable" ? "desktop.about.stable" : "desktop.about.beta")}
            </label>
          ))}
          <p className="settings-hint">{t("desktop.about.channelHint")}</p>
        </fieldset>
      )}
      <div className="settings-row" data-field="update">
        <div role="status" aria-live="polite" data-phase={status?.phase ?? ""}>
          {line && <p>{t(line.key, line.values)}</p>}
          {status && showsLastChecked(status) && (
            <p data-field="lastChecked">{t("desktop.about.lastChecked", { date: formatter.dateTime(status.lastCheckedAt!) })}</p>
          )}
        </div>
        {button?.action === "install" && (
          <button type="button" onClick={() => void desktop.installUpdate().catch(() => undefined)}>
            {t("desktop.about.restartNow")}
          </button>
        )}
        {button?.action === "check" && (
          <button type="button" disabled={button.disabled} onClick={() => void desktop.checkForUpdates().catch(() => undefined)}>
            {t("desktop.about.checkForUpdates")}
          </button>
        )}
      </div>
      {about.launchAtLogin !== null && (
        <label className="settings-switch" data-field="launchAtLogin">
          <input
            type="checkbox"
            role="switch"
            checked={about.launchAtLogin}
            disabled={launchBusy}
            onChange={(event) => setLaunch(event.currentTarget.checked)}
          />
          <span>
            <span>{t("desktop.about.launchAtLogin")}</span>
            <span className="settings-hint">{t("desktop.about.launchAtLoginHint")}</span>
          </span>
        </label>
      )}
      {about.sessionStorage !== null && (
        <p className="settings-closing" data-field="sessionStorage">
          {t(`desktop.about.sessionStorage.${about.sessionStorage}`)}
        </p>
      )}
    </section>
  );
}
