// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { initLocalization } from "../i18n/localization";
import { parsePathAndQuery } from "../routes/parse";
import { checkoutReturnLink, CheckoutReturnPage } from "./CheckoutReturnPage";

const ORG = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const CHECKOUT = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";

beforeAll(async () => {
  await initLocalization("en");
});
afterEach(cleanup);

describe("the checkout hand-back", () => {
  test.each([
    [`/checkout/return?checkout=${CHECKOUT}&organization=${ORG}`, `tarvik-drive://billing?organization=${ORG}&checkout=${CHECKOUT}`],
    [`/checkout/return?checkout=${CHECKOUT}&organization=${ORG}&canceled=1`, `tarvik-drive://billing?organization=${ORG}&checkout=${CHECKOUT}&canceled=1`],
    [`/checkout/return?checkout=${CHECKOUT}&organization=${ORG}&canceled=yes`, `tarvik-drive://billing?organization=${ORG}&checkout=${CHECKOUT}`],
    [`/checkout/return?checkout=${CHECKOUT}`, null],
    [`/checkout/return?checkout=${CHECKOUT}&organization=..%2Fadmin`, null],
  ])("%s", (path, link) => {
    expect(checkoutReturnLink(parsePathAndQuery(path))).toBe(link);
  });

  test("opens the program at once and again on the button; a canceled checkout says nothing was charged", () => {
    const open = vi.fn();
    render(
      <LocaleProvider>
        <CheckoutReturnPage route={{ name: "checkoutReturn", organization: ORG, checkout: CHECKOUT, canceled: true }} open={open} />
      </LocaleProvider>,
    );
    const link = `tarvik-drive://billing?organization=${ORG}&checkout=${CHECKOUT}&canceled=1`;
    expect(open.mock.calls).toEqual([[link]]);
    expect(screen.getByRole("heading").textContent).toBe("Checkout canceled");
    act(() => fireEvent.click(screen.getByRole("button", { name: "Open Tarvik Drive" })));
    expect(open.mock.calls).toEqual([[link], [link]]);
  });

  test("without both ids it opens nothing and says the link is not valid", () => {
    const open = vi.fn();
    render(
      <LocaleProvider>
        <CheckoutReturnPage route={{ name: "checkoutReturn", checkout: CHECKOUT }} open={open} />
      </LocaleProvider>,
    );
    expect(open).not.toHaveBeenCalled();
    expect(screen.getByRole("heading").textContent).toBe("Returning you to Tarvik Drive");
    expect(screen.getByRole("alert").textContent).toBe("This link is not valid. Open Tarvik Drive and go to Billing to see your plan.");
    expect(screen.queryByRole("button")).toBeNull();
  });
});
