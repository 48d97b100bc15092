import { useEffect, useRef, useState, type FormEvent } from "react";
import { useApi } from "../api/apiContext";
import type { DriveApi } from "../api/client";
import { DriveError, expectData, isDriveError, member } from "../api/driveError";
import { ErrorNotice } from "../api/ErrorNotice";
import { useMe } from "../api/queries";
import { formatNumber, isolate } from "../format/numbers";
import { useTranslate } from "../i18n/LocaleProvider";
import { settleReauth, useReauthPending } from "../session/reauth";
import { CODE_RESEND_SECONDS } from "./SecondFactorStep";
import { CodeFields } from "./CodeFields";
import { confirmCodeReady } from "./signInRules";
import { useCountdown } from "./useCountdown";

// Second factors the prompt offers: the user's own plus recovery codes; passkeys need a
// confirmation this window cannot give.
export function reauthMethods(profile: unknown): string[] {
  if (member(profile, "mfaEnabled") !== true) return [];
  const listed = member(profile, "mfaMethods");
  const methods = Array.isArray(listed) ? listed.filter((method): method is string => typeof method === "string") : [];
  return [...new Set([...methods, "recovery"])].filter((method) => method !== "passkey");
}

export function reauthBody(password: string, method: string | null, code: string) {
  return method ? { currentPassword: password, mfaMethod: method, mfaCode: code.trim() } : { currentPassword: password };
}

// Shown by the signed-in shell while a re-authentication prompt is pending.
export function ReauthDialog({ api: given }: { api?: DriveApi }) {
  const pending = useReauthPending();
  if (!pending) return null;
  return <ReauthForm api={given} />;
}

function ReauthForm({ api: given }: { api?: DriveApi | undefined }) {
  const contextApi = useApi();
  const api = given ?? contextApi;
  const { t, i18n } = useTranslate();
  const me = useMe();
  const methods = reauthMethods(me.data);
  const [chosen, setChosen] = useState<string | null>(null);
  const method = chosen ?? methods[0] ?? null;
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [wait, startWait] = useCountdown();
  const dialog = useRef<HTMLDialogElement>(null);

  useEffect(() => {
    const element = dialog.current;
    if (element && !element.open && typeof element.showModal === "function") element.showModal();
  }, []);

  const ready = password !== "" && !busy && (method === null || confirmCodeReady(code));

  const confirm = async (event: FormEvent) => {
    event.preventDefault();
    if (!ready) return;
    setBusy(true);
    setError(null);
    try {
      await expectData(api.POST("/v1/me/reauth", { body: reauthBody(password, method, code) }));
      settleReauth(true);
    } catch (thrown) {
      setError(isDriveError(thrown) ? thrown : new DriveError("errors.generic"));
      setBusy(false);
    }
  };

  const send = async () => {
    setError(null);
    try {
      await expectData(api.POST("/v1/me/mfa/code", { body: {} }));
      startWait(CODE_RESEND_SECONDS);
    } catch (thrown) {
      setError(thrown);
    }
  };

  return (
    <dialog
      ref={dialog}
      className="dialog reauth-dialog"
      aria-labelledby="reauth-title"
      onCancel={(event) => {
        event.preventDefault();
        settleReauth(false);
      }}
    >
      <form noValidate onSubmit={(event) => void confirm(event)}>
        <h2 id="reauth-title">{t("account.reauth.title")}</h2>
        <p>{t("account.reauth.body")}</p>
        <ErrorNotice error={error} />
        <label className="field">
          <span>{t("account.reauth.password")}</span>
          <input
            name="currentPassword"
            type="password"
            autoComplete="current-password"
            value={password}
            onChange={(event) => {
              setPassword(event.target.value);
              setError(null);
            }}
          />
        </label>
        {method !== null && (
          <>
            <CodeFields
              methods={methods}
              method={method}
              code={code}
              methodLabel={t("account.reauth.method")}
              codeLabel={t("account.reauth.code")}
              methodName={(name) => t(`auth.mfa.methods.${name}`)}
              showMethods
              onMethod={(name) => {
                setChosen(name);
                setError(null);
              }}
              onCode={(value) => {
                setCode(value);
                setError(null);
              }}
            />
            {method === "email" && (
              <div className="auth-resend">
                <button type="button" name="send-code" disabled={wait > 0} onClick={() => void send()}>
                  {t("account.reauth.sendEmail")}
                </button>
                {wait > 0 && <span>{t("account.reauth.resendIn", { seconds: isolate(formatNumber(wait, i18n.language)) })}</span>}
              </div>
            )}
          </>
        )}
        <div className="dialog-actions">
          <button type="button" onClick={() => settleReauth(false)}>
            {t("account.reauth.cancel")}
          </button>
          <button type="submit" disabled={!ready}>
            {t("account.reauth.submit")}
          </button>
        </div>
      </form>
    </dialog>
  );
}
