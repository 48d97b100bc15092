import { useQuery } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { useApi } from "../api/apiContext";
import type { DriveApi } from "../api/client";
import { driveErrorFromBody, DriveError, expectData, isDriveError } from "../api/driveError";
import { ErrorNotice } from "../api/ErrorNotice";
import { mfaChallengeFrom, type MfaChallenge } from "../api/problemReaders";
import type { components } from "../api/schema.gen";
import { formatNumber, isolate } from "../format/numbers";
import { useTranslate } from "../i18n/LocaleProvider";
import { sessionBridge } from "../session/sessionBridge";
import { useSignOutReason } from "../session/signOutReason";
import { readStored, safeSessionStorage } from "../session/storage";
import type { SessionBridge, WebSession } from "../session/types";
import { KeychainLockedBanner } from "../desktopSettings/KeychainLockedBanner";
import { SecondFactorStep } from "./SecondFactorStep";
import { afterSignIn, signInFailure, signInProblems, type AfterSignIn, type SignInFailure, type SignInProblems } from "./signInRules";

export type DeviceRecord = components["schemas"]["Device"];

// Kept in the session store while an invitation waits for its sign-in.
export const INVITATION_STORAGE_KEY = "drive.invitation";

export interface SignInPageProps {
  // The device record sent with the sign-in, or how to read it when the form is sent.
  device: DeviceRecord | (() => Promise<DeviceRecord>);
  // Where the user wanted to go before being asked to sign in.
  next?: string | null | undefined;
  onSignedIn: (target: AfterSignIn) => void;
  // Addresses of the sign-up and forgotten-password pages.
  hrefs?: { signUp: string; forgotPassword: string };
  bridge?: SessionBridge;
  api?: DriveApi;
  invitationPending?: boolean;
}

const DEFAULT_HREFS = { signUp: "/sign-up", forgotPassword: "/forgot-password" };

export const authFeaturesKey = ["auth", "features"] as const;

async function readDevice(device: SignInPageProps["device"]): Promise<DeviceRecord> {
  return typeof device === "function" ? device() : device;
}

export function SignInPage(props: SignInPageProps) {
  const contextApi = useApi();
  const api = props.api ?? contextApi;
  const bridge = props.bridge ?? sessionBridge;
  const hrefs = props.hrefs ?? DEFAULT_HREFS;
  const { t, i18n } = useTranslate();
  const reason = useSignOutReason();

  const features = useQuery({
    queryKey: authFeaturesKey,
    queryFn: ({ signal }) => expectData(api.GET("/v1/auth/features", { signal })),
    staleTime: 60_000,
  });

  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [problems, setProblems] = useState<SignInProblems>({});
  const [submitting, setSubmitting] = useState(false);
  const [failure, setFailure] = useState<SignInFailure | null>(null);
  const [challenge, setChallenge] = useState<MfaChallenge | null>(null);

  const finish = async (session: WebSession) => {
    await bridge.store(session);
    const invitation = props.invitationPending ?? readStored(safeSessionStorage(), INVITATION_STORAGE_KEY) !== null;
    props.onSignedIn(afterSignIn(invitation, props.next));
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (submitting) return;
    const found = signInProblems(email, password);
    setProblems(found);
    if (found.email || found.password) return;
    setSubmitting(true);
    setFailure(null);
    try {
      const answer = await api
        .POST("/v1/auth/login", { body: { email: email.trim(), password, device: await readDevice(props.device) } })
        .catch(() => {
          throw new DriveError("errors.network", { status: 0 });
        });
      const offered = answer.error === undefined ? null : mfaChallengeFrom(answer.error);
      if (offered) {
        setChallenge(offered);
        return;
      }
      if (answer.error !== undefined || !answer.response.ok || !answer.data) {
        throw driveErrorFromBody(answer.response.status, answer.error, answer.response.headers);
      }
      await finish(answer.data as WebSession);
    } catch (thrown) {
      setFailure(signInFailure(thrown));
    } finally {
      setSubmitting(false);
    }
  };

  if (challenge) {
    return (
      <main className="auth-page" data-page="signIn">
        <SecondFactorStep
          api={api}
          challenge={challenge}
          onSession={finish}
          onBack={() => {
            setChallenge(null);
            setPassword("");
          }}
        />
      </main>
    );
  }

  const showReason = reason !== null && reason !== "signed_out" && failure === null;
  const reasonKey = `auth.signedOut.${reason}`;
  return (
    <main className="auth-page" data-page="signIn">
      <form className="auth-form" noValidate onSubmit={(event) => void submit(event)}>
        <KeychainLockedBanner />
        <h1>{t("auth.signIn.title")}</h1>
        <p className="auth-subtitle">{t("auth.signIn.subtitle")}</p>
        {showReason && (
          <div role="status" className="notice notice-warning" data-tone="warning" data-reason={reason}>
            {t(i18n.exists(reasonKey) ? reasonKey : "auth.signedOut.refresh_failed")}
          </div>
        )}
        {failure?.kind === "invalidCredentials" && (
          <div role="alert" className="notice notice-danger" data-tone="danger">
            {t("auth.invalidCredentials")}
          </div>
        )}
        {failure?.kind === "locked" && (
          <div role="alert" className="notice notice-danger" data-tone="danger">
            <strong className="notice-title">{t("auth.locked.title")}</strong>
            <p>{t("account.locked.body", { minutes: isolate(formatNumber(failure.minutes, i18n.language)) })}</p>
          </div>
        )}
        {failure?.kind === "error" && <ErrorNotice error={isDriveError(failure.error) ? failure.error : new DriveError("errors.generic")} />}
        <label className="field">
          <span>{t("auth.signIn.email")}</span>
          <input
            name="email"
            type="email"
            autoComplete="username"
            dir="ltr"
            value={email}
            aria-invalid={problems.email ? true : undefined}
            onChange={(event) => setEmail(event.target.value)}
          />
          {problems.email && <span className="field-error">{t(problems.email)}</span>}
        </label>
        <label className="field">
          <span>{t("auth.signIn.password")}</span>
          <input
            name="password"
            type="password"
            autoComplete="current-password"
            value={password}
            aria-invalid={problems.password ? true : undefined}
            onChange={(event) => setPassword(event.target.value)}
          />
          {problems.password && <span className="field-error">{t(problems.password)}</span>}
        </label>
        <button type="submit" disabled={submitting}>
          {t(submitting ? "auth.signIn.submitting" : "auth.signIn.submit")}
        </button>
        <a className="auth-link" href={hrefs.forgotPassword}>
          {t("auth.signIn.forgotPassword")}
        </a>
        {features.data?.signup === "open" && (
          <p className="auth-alternative">
            {t("auth.signIn.noAccount")} <a href={hrefs.signUp}>{t("auth.signIn.signUp")}</a>
          </p>
        )}
      </form>
    </main>
  );
}
