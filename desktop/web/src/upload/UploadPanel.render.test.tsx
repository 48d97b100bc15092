// @vitest-environment jsdom
// The uploads card rendered in both languages over a real queue: one file done, one still being
// prepared.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, test } from "vitest";
import { ApiProvider } from "../api/apiContext";
import { createTypedClient } from "../api/client";
import { createQueryClient } from "../api/queryClient";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { initLocalization, localization } from "../i18n/localization";
import type { Chunker } from "./chunker";
import { UploadPanel } from "./UploadPanel";
import { UploadsProvider, useUploads } from "./uploads";

const NS = "0190a5b2-0000-7000-8000-000000000001";

afterEach(cleanup);
beforeAll(async () => {
  await initLocalization("en");
});

function Starter() {
  const { enqueue } = useUploads();
  return (
    <button type="button" onClick={() => enqueue([new File([], "done.txt"), new File(["x"], "slow.txt")], NS, NS)}>
      start
    </button>
  );
}

function renderPanel() {
  const api = createTypedClient({
    baseUrl: "https://api.test",
    fetch: async (request) => {
      const body = request.url.endsWith("/blocks/missing")
        ? { missing: [], gatewayUrl: "https://gateway.test", transferToken: "t", uploadSessionId: "s" }
        : { id: "node", kind: "file" };
      return new Response(JSON.stringify(body), { status: 200, headers: { "content-type": "application/json" } });
    },
  });
  // The empty file is chunked at once; the other never finishes preparing.
  const chunker: Chunker = {
    chunk: (file) => (file.size === 0 ? Promise.resolve({ contentHash: "e".repeat(64), size: 0, blocks: [] }) : new Promise(() => undefined)),
    blockHash: () => new Promise(() => undefined),
    dispose: () => undefined,
  };
  return render(
    <QueryClientProvider client={createQueryClient()}>
      <ApiProvider api={api}>
        <LocaleProvider storage={undefined}>
          <UploadsProvider chunker={chunker}>
            <Starter />
            <UploadPanel />
          </UploadsProvider>
        </LocaleProvider>
      </ApiProvider>
    </QueryClientProvider>,
  );
}

describe("UploadPanel", () => {
  test.each([
    ["en", "Uploading 1 of 2", "Uploaded", "Preparing…", "Cancel upload of \u2068slow.txt\u2069", "Clear finished uploads"],
    ["ar", "جارٍ رفع ١ من ٢", "تم الرفع", "جارٍ التحضير…", "إلغاء رفع \u2068slow.txt\u2069", "مسح عمليات الرفع المكتملة"],
  ])("in %s: the count, each row's state, its cancel, and clearing the finished", async (language, header, done, preparing, cancel, clear) => {
    await act(() => localization.changeLanguage(language));
    const { container } = renderPanel();
    expect(container.querySelector("[data-component=uploadPanel]")).toBeNull();
    fireEvent.click(screen.getByText("start"));
    await waitFor(() => expect(screen.getByRole("heading").textContent).toBe(header));
    expect(screen.getByText(done)).toBeTruthy();
    expect(screen.getByText(preparing)).toBeTruthy();
    expect(screen.getByRole("button", { name: cancel })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: clear }));
    await waitFor(() => expect(container.querySelectorAll(".upload-row")).toHaveLength(1));
  });
});
