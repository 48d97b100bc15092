// @vitest-environment jsdom
import { describe, expect, test, vi } from "vitest";
import { DriveError } from "./driveError";
import { getBlock, putBlock, readPreviewText, requestGatewayPreview, submitArchiveForm, uploadToTarget, type Transport } from "./outside";

function recording(answer: () => Response | Promise<Response>) {
  const calls: { url: string; init: RequestInit }[] = [];
  const transport: Transport = async (url, init) => {
    calls.push({ url, init });
    return answer();
  };
  return { transport, calls };
}

const failing: Transport = async () => {
  throw new TypeError("connection refused");
};

describe("the block gateway", () => {
  test("reads and writes a block with the transfer token", async () => {
    const { transport, calls } = recording(() => new Response(new Uint8Array([1, 2, 3])));
    const bytes = await getBlock("https://gw.test/", "ns", "ab12", "t1", { transport });
    expect(new Uint8Array(bytes)).toEqual(new Uint8Array([1, 2, 3]));
    await putBlock("https://gw.test", "ns", "ab12", "t2", new Uint8Array([9]), { transport });
    expect(calls.map((call) => [call.init.method, call.url, (call.init.headers as Record<string, string>).Authorization])).toEqual([
      ["GET", "https://gw.test/v1/blocks/ns/ab12", "Bearer t1"],
      ["PUT", "https://gw.test/v1/blocks/ns/ab12", "Bearer t2"],
    ]);
  });

  test.each([["..", "ab"], ["ns", "."], ["", "ab"]])("refuses the path values %j %j before sending", async (namespaceId, hash) => {
    const { transport, calls } = recording(() => new Response(null));
    await expect(getBlock("https://gw.test", namespaceId, hash, "t", { transport })).rejects.toMatchObject({ key: "errors.notFound" });
    expect(calls).toHaveLength(0);
  });

  test("a slash in a value stays inside its segment", async () => {
    const { transport, calls } = recording(() => new Response(null));
    await getBlock("https://gw.test", "ns", "../../v1/me", "t", { transport });
    expect(new URL(calls[0]!.url).pathname).toBe("/v1/blocks/ns/..%2F..%2Fv1%2Fme");
  });

  test.each([
    [() => getBlock("https://gw.test", "ns", "h", "t", { transport: failing }), "errors.network", 0],
    [() => putBlock("https://gw.test", "ns", "h", "t", "x", { transport: failing }), "errors.network", 0],
    [() => requestGatewayPreview("https://gw.test", "m", { transport: failing }), "errors.network", 0],
    [() => readPreviewText("https://gw.test/p", { transport: failing }), "errors.network", 0],
    [() => getBlock("https://gw.test", "ns", "h", "t", { transport: recording(() => new Response("{}", { status: 507 })).transport }), "errors.quotaExceeded", 507],
    [() => requestGatewayPreview("https://gw.test", "m", { transport: recording(() => new Response('{"code":"file_infected"}', { status: 403 })).transport }), "errors.forbidden", 403],
  ])("failures become DriveErrors (%#)", async (call, key, status) => {
    const error = await call().catch((thrown: unknown) => thrown);
    expect(error).toBeInstanceOf(DriveError);
    expect(error).toMatchObject({ key, status });
  });

  test("asks for a preview with the manifest token", async () => {
    const { transport, calls } = recording(() => Response.json({ status: "ready" }));
    await expect(requestGatewayPreview("https://gw.test/", "manifest-1", { transport })).resolves.toEqual({ status: "ready" });
    expect(calls[0]!.url).toBe("https://gw.test/v1/previews");
    expect(calls[0]!.init.body).toBe('{"token":"manifest-1"}');
  });
});

describe("preview text", () => {
  test.each([
    [{ "X-Preview-Encoding": "windows-1256", "X-Preview-Truncated": "true" }, "windows-1256", true],
    [{ "X-Preview-Truncated": "TRUE" }, undefined, false],
    [{}, undefined, false],
  ])("headers %j", async (headers, encoding, truncated) => {
    const { transport } = recording(() => new Response("hello", { headers }));
    await expect(readPreviewText("https://p.test/x", { transport })).resolves.toEqual({ text: "hello", encoding, truncated });
  });
});

describe("uploads to an address the service gives", () => {
  test("an image above the limit is refused before sending", async () => {
    const { transport, calls } = recording(() => new Response(null));
    const error = await uploadToTarget({ url: "https://up.test/x", token: "t", maxBytes: 3 }, new Blob(["abcd"]), { transport }).catch((e: unknown) => e);
    expect(error).toMatchObject({ key: "errors.brandingImageTooLarge", status: 413 });
    expect(calls).toHaveLength(0);
  });

  test("sends the image with the upload token, and reads a refusal as a problem", async () => {
    const { transport, calls } = recording(() => Response.json({ code: "avatar_dimensions" }, { status: 422 }));
    const error = await uploadToTarget({ url: "https://up.test/x", token: "up-1" }, new Blob(["abc"]), { transport }).catch((e: unknown) => e);
    expect(error).toMatchObject({ key: "errors.avatarDimensions", status: 422 });
    expect(calls[0]!.init.method).toBe("PUT");
    expect(calls[0]!.init.headers).toEqual({ Authorization: "Bearer up-1", "Content-Type": "application/octet-stream" });
  });
});

describe("ZIP downloads", () => {
  test("post the token in a form that leaves no trace in the page", () => {
    const submitted: { action: string; method: string; fields: [string, string][] }[] = [];
    const submit = vi.spyOn(HTMLFormElement.prototype, "submit").mockImplementation(function (this: HTMLFormElement) {
      submitted.push({ action: this.action, method: this.method, fields: [...new FormData(this).entries()] as [string, string][] });
    });
    submitArchiveForm("https://gw.test/v1/archives/a1", "zip-token");
    submit.mockRestore();
    expect(submitted).toEqual([{ action: "https://gw.test/v1/archives/a1", method: "post", fields: [["token", "zip-token"]] }]);
    expect(document.querySelectorAll("form")).toHaveLength(0);
  });
});
