import { useEffect, useMemo } from "react";
import { useTranslate } from "../i18n/LocaleProvider";
import { isUuid, type Route } from "../routes/route";

// The program's own link for a finished or canceled checkout; the program checks it again before
// it acts on it. Without both ids there is nothing to hand back.
export function checkoutReturnLink(route: Route): string | null {
  if (route.name !== "checkoutReturn" || !isUuid(route.organization) || !isUuid(route.checkout)) return null;
  const query = new URLSearchParams([["organization", route.organization], ["checkout", route.checkout]]);
  if (route.canceled === true) query.set("canceled", "1");
  return `tarvik-drive://billing?${query}`;
}

function openLink(link: string) {
  globalThis.location?.assign(link);
}

// Where the payment provider sends a desktop buyer back to: the browser hands the result to the
// program by its link, once at arrival and again on the button.
export function CheckoutReturnPage({ route, open = openLink }: { route: Route; open?: (link: string) => void }) {
  const { t } = useTranslate();
  const link = useMemo(() => checkoutReturnLink(route), [route]);
  const canceled = route.name === "checkoutReturn" && route.canceled === true;

  useEffect(() => {
    if (link) open(link);
  }, [link, open]);

  if (!link) {
    return (
      <section className="checkout-return" data-page="checkoutReturn">
        <h1>{t("pages.checkoutReturn.title")}</h1>
        <div role="alert" className="notice notice-warning" data-tone="warning">
          {t("pages.checkoutReturn.invalid")}
        </div>
      </section>
    );
  }
  return (
    <section className="checkout-return" data-page="checkoutReturn">
      <h1>{t(canceled ? "pages.checkoutReturn.canceledTitle" : "pages.checkoutReturn.title")}</h1>
      <p>{t(canceled ? "pages.checkoutReturn.canceledBody" : "pages.checkoutReturn.body")}</p>
      <button type="button" className="button-full" onClick={() => open(link)}>
        {t("pages.checkoutReturn.open")}
      </button>
      <p className="settings-hint">{t("pages.checkoutReturn.fallback")}</p>
    </section>
  );
}
