import { Component, useEffect, useState, type ReactNode } from "react";
import { useTranslate } from "../i18n/LocaleProvider";
import { useOptionalDriveApp } from "../platform/config";
import { reportError } from "../platform/reportError";
import { routePath } from "../routes/paths";
import type { Organization } from "../api/reads";
import { ERROR_PAGE_CODES, errorPageKind, type ErrorPageKind } from "./errorPageKind";
import { IpBlockedPage } from "./gates";

export interface ErrorPageProps {
  kind: ErrorPageKind;
  retryAfter?: number | undefined;
  onRetry?: (() => void) | undefined;
  organization?: Pick<Organization, "name" | "clientIp"> | undefined;
  // False stops an offline page from retrying by itself (its retry just failed the same way).
  autoRetry?: boolean | undefined;
}

const ACCENTS: Record<ErrorPageKind, string> = {
  notFound: "--vorna-sky-500",
  forbidden: "--vorna-amber-500",
  ipNotAllowed: "--vorna-amber-500",
  unauthorized: "--vorna-violet-500",
  rateLimited: "--vorna-amber-500",
  offline: "--vorna-slate-500",
  server: "--vorna-rose-500",
};

function useOnline(): boolean {
  const [online, setOnline] = useState(() => globalThis.navigator?.onLine ?? true);
  useEffect(() => {
    const update = () => setOnline(globalThis.navigator?.onLine ?? true);
    globalThis.addEventListener?.("online", update);
    globalThis.addEventListener?.("offline", update);
    return () => {
      globalThis.removeEventListener?.("online", update);
      globalThis.removeEventListener?.("offline", update);
    };
  }, []);
  return online;
}

export { useOnline };

// Seconds left of a rate-limit wait, counted from when the page was shown.
function useCountdown(seconds: number | undefined): number {
  const [left, setLeft] = useState(() => Math.ceil(seconds ?? 0));
  useEffect(() => {
    setLeft(Math.ceil(seconds ?? 0));
    if (!seconds || seconds <= 0) return;
    const started = Date.now();
    const timer = setInterval(() => {
      const remaining = Math.max(0, Math.ceil(seconds - (Date.now() - started) / 1000));
      setLeft(remaining);
      if (remaining === 0) clearInterval(timer);
    }, 1000);
    return () => clearInterval(timer);
  }, [seconds]);
  return left;
}

export function ErrorPage({ kind, retryAfter, onRetry, organization, autoRetry = true }: ErrorPageProps) {
  const { t } = useTranslate();
  const app = useOptionalDriveApp();
  const online = useOnline();
  const waiting = useCountdown(kind === "rateLimited" ? retryAfter : undefined);

  // An offline page retries once the connection is back (at once when it already is).
  useEffect(() => {
    if (kind === "offline" && online && autoRetry) onRetry?.();
  }, [kind, online, onRetry, autoRetry]);

  if (kind === "ipNotAllowed" && organization) return <IpBlockedPage organization={organization} />;

  const code = ERROR_PAGE_CODES[kind];
  const announce = kind === "server" || kind === "offline";
  const signInAgain = async () => {
    if (!app) return;
    try {
      await app.session.clear();
    } finally {
      app.navigate({ name: "signIn", next: routePath(app.route) });
    }
  };
  return (
    <section className="error-page" data-error-kind={kind} style={{ ["--error-accent" as string]: `var(${ACCENTS[kind]})` }} {...(announce ? { role: "alert" } : {})}>
      <span className="error-page-icon" aria-hidden="true" />
      {code && <p className="error-page-code" dir="ltr">{code}</p>}
      <h1>{t(`errorPages.${kind}.title`)}</h1>
      <p>{t(`errorPages.${kind}.body`)}</p>
      {kind === "rateLimited" && waiting > 0 && <p className="error-page-wait">{t("errorPages.rateLimited.wait", { seconds: waiting })}</p>}
      <div className="error-page-actions">
        {kind === "unauthorized" && (
          <button type="button" className="button button-primary" onClick={() => void signInAgain()}>
            {t("errorPages.unauthorized.action")}
          </button>
        )}
        {(kind === "server" || kind === "offline" || kind === "rateLimited") && onRetry && (
          <button type="button" className="button button-primary" disabled={kind === "rateLimited" && waiting > 0} onClick={onRetry}>
            {t("errors.retry")}
          </button>
        )}
        {kind !== "unauthorized" && app && (
          <button type="button" className="button" onClick={() => app.navigate({ name: "home" })}>
            {t("errorPages.home")}
          </button>
        )}
        {(kind === "forbidden" || kind === "notFound" || kind === "ipNotAllowed") && app && (
          <button type="button" className="button" onClick={() => app.navigate({ name: "help" })}>
            {t("errorPages.help")}
          </button>
        )}
      </div>
    </section>
  );
}

interface BoundaryProps {
  resetKey: string;
  children: ReactNode;
  // For an address refusal, the organization whose block it is.
  organization?: Pick<Organization, "name" | "clientIp"> | undefined;
}

interface BoundaryState {
  error: unknown;
  failed: boolean;
  key: string;
  // The last retry was the offline page's own; a page that fails again right away waits for the
  // user instead of retrying in a loop.
  retriedByItself: boolean;
}

// A page that fails to render shows the error page of its failure; retrying or another route
// gives the page a new chance.
export class RouteErrorBoundary extends Component<BoundaryProps, BoundaryState> {
  override state: BoundaryState = { error: null, failed: false, key: this.props.resetKey, retriedByItself: false };

  static getDerivedStateFromError(error: unknown): Partial<BoundaryState> {
    return { failed: true, error };
  }

  static getDerivedStateFromProps(props: BoundaryProps, state: BoundaryState): Partial<BoundaryState> | null {
    return props.resetKey === state.key ? null : { failed: false, error: null, key: props.resetKey, retriedByItself: false };
  }

  override componentDidCatch(error: unknown): void {
    reportError(error, "render");
  }

  private readonly retry = () => this.setState({ failed: false, error: null, retriedByItself: false });
  private readonly retryByItself = () => this.setState({ failed: false, error: null, retriedByItself: true });

  override render() {
    if (!this.state.failed) return this.props.children;
    const choice = errorPageKind(this.state.error, globalThis.navigator?.onLine ?? true);
    const automatic = !this.state.retriedByItself;
    return (
      <ErrorPage
        kind={choice.kind}
        retryAfter={choice.retryAfter}
        onRetry={automatic ? this.retryByItself : this.retry}
        autoRetry={automatic}
        organization={this.props.organization}
      />
    );
  }
}
