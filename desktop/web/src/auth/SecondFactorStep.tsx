import { useState, type FormEvent } from "react";
import type { DriveApi } from "../api/client";
import { DriveError, expectData, isDriveError } from "../api/driveError";
import { ErrorNotice } from "../api/ErrorNotice";
import type { MfaChallenge } from "../api/problemReaders";
import { formatNumber, isolate } from "../format/numbers";
import { useTranslate } from "../i18n/LocaleProvider";
import type { WebSession } from "../session/types";
import { CodeFields } from "./CodeFields";
import { firstMethod, signInCodeReady, usableMethods } from "./signInRules";
import { useCountdown } from "./useCountdown";

export const CODE_RESEND_SECONDS = 60;

const HINTS: Record<string, string> = {
  totp: "auth.mfa.codeHintTotp",
  email: "auth.mfa.codeHintEmail",
  recovery: "auth.mfa.codeHintRecovery",
};

export interface SecondFactorStepProps {
  api: DriveApi;
  challenge: MfaChallenge;
  onSession: (session: WebSession) => Promise<void>;
  onBack: () => void;
}

// Sign-in's second step. A spent or unknown challenge leaves only the way back to the form.
export function SecondFactorStep({ api, challenge, onSession, onBack }: SecondFactorStepProps) {
  const { t, i18n } = useTranslate();
  const methods = usableMethods(challenge.methods);
  const offered = methods.length > 0 ? methods : ["recovery"];
  const [method, setMethod] = useState(() => firstMethod(offered));
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [sent, setSent] = useState(false);
  const [wait, startWait] = useCountdown();
  const spent = isDriveError(error) && error.code === "mfa_challenge_invalid";

  const send = async () => {
    setError(null);
    try {
      await expectData(api.POST("/v1/auth/mfa/email", { body: { challengeToken: challenge.token } }));
      setSent(true);
      startWait(CODE_RESEND_SECONDS);
    } catch (thrown) {
      setError(thrown);
    }
  };

  const verify = async (event: FormEvent) => {
    event.preventDefault();
    if (busy || !signInCodeReady(method, code)) return;
    setBusy(true);
    setError(null);
    try {
      const session = await expectData(
        api.POST("/v1/auth/mfa/verify", { body: { challengeToken: challenge.token, method, code: code.trim() } }),
      );
      await onSession(session as WebSession);
    } catch (thrown) {
      setError(isDriveError(thrown) ? thrown : new DriveError("errors.generic"));
    } finally {
      setBusy(false);
    }
  };

  if (spent) {
    return (
      <section className="auth-form" data-step="mfa">
        <h1>{t("auth.mfa.title")}</h1>
        <div role="alert" className="notice notice-danger" data-tone="danger">
          {t("auth.mfa.expired")}
        </div>
        <button type="button" onClick={onBack}>
          {t("auth.mfa.back")}
        </button>
      </section>
    );
  }

  return (
    <form className="auth-form" data-step="mfa" noValidate onSubmit={(event) => void verify(event)}>
      <h1>{t("auth.mfa.title")}</h1>
      <p className="auth-subtitle">{t("auth.mfa.subtitle")}</p>
      <ErrorNotice error={error} />
      <CodeFields
        methods={offered}
        method={method}
        code={code}
        methodLabel={t("auth.mfa.method")}
        codeLabel={t("auth.mfa.code")}
        methodName={(name) => t(`auth.mfa.methods.${name}`)}
        showMethods={offered.length > 1}
        keyboardHint
        onMethod={(name) => {
          setMethod(name);
          setError(null);
        }}
        onCode={(value) => {
          setCode(value);
          setError(null);
        }}
      />
      {HINTS[method] && <p className="field-hint">{t(HINTS[method])}</p>}
      {method === "email" && (
        <div className="auth-resend">
          <button type="button" name="send-code" disabled={wait > 0} onClick={() => void send()}>
            {t("auth.mfa.sendEmail")}
          </button>
          {sent && <span role="status">{t("auth.mfa.emailSent")}</span>}
          {wait > 0 && <span>{t("auth.mfa.resendIn", { seconds: isolate(formatNumber(wait, i18n.language)) })}</span>}
        </div>
      )}
      <button type="submit" disabled={busy || !signInCodeReady(method, code)}>
        {t("auth.mfa.submit")}
      </button>
      <button type="button" className="auth-link" onClick={onBack}>
        {t("auth.mfa.back")}
      </button>
    </form>
  );
}
