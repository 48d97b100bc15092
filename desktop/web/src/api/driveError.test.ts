import { describe, expect, test } from "vitest";
import { DriveError, driveErrorFromBody, errorMessageKey, expectData, statusErrorKey } from "./driveError";
import { PROBLEM_CODES, PROBLEM_CODE_KEYS } from "./problemCodes";
import { errorMessageValues, formatWait } from "./wait";

function answer(status: number, error: unknown, headers: Record<string, string> = {}) {
  return { error, response: new Response(null, { status, headers }) };
}

async function thrownBy(call: Promise<unknown>): Promise<DriveError> {
  try {
    await call;
  } catch (thrown) {
    expect(thrown).toBeInstanceOf(DriveError);
    return thrown as DriveError;
  }
  throw new Error("the call did not fail");
}

describe("expectData", () => {
  test.each([
    // status, body, key
    [507, { code: "quota_exceeded" }, "errors.quotaExceeded"],
    [507, { code: "member_quota_exceeded" }, "errors.memberQuotaExceeded"],
    [409, { code: "name_taken", current: { archived: true } }, "errors.nameTakenArchived"],
    [409, { code: "drive_name_taken", current: { archived: true } }, "errors.nameTakenArchived"],
    [409, { code: "name_taken", current: { archived: "yes" } }, "errors.nameTaken"],
    [409, { code: "drive_name_taken" }, "errors.driveNameTaken"],
    [400, { code: "something_new" }, "errors.generic"],
    [400, "<html>bad gateway</html>", "errors.generic"],
    [404, undefined, "errors.notFound"],
    [402, {}, "errors.planRequired"],
    [403, { code: 403 }, "errors.forbidden"],
    [412, null, "errors.versionMismatch"],
    [401, {}, "errors.generic"],
    [500, [], "errors.generic"],
    [400, { code: "reset_link_expired" }, "errors.resetExpired"],
    [429, { code: "too_many_requests" }, "errors.tooManyRequests"],
    // Codes that name members every object inherits must not resolve to anything.
    [400, { code: "constructor" }, "errors.generic"],
    [400, { code: "__proto__" }, "errors.generic"],
    [400, { code: "toString" }, "errors.generic"],
  ])("%i %j → %s", async (status, body, key) => {
    const error = await thrownBy(expectData(Promise.resolve(answer(status, body))));
    expect(error.key).toBe(key);
    expect(error.message).toBe(key);
    expect(error.name).toBe("DriveError");
    expect(error.status).toBe(status);
    expect(error.problem).toEqual(body);
  });

  test("a non-2xx answer without a parsed body still fails", async () => {
    const error = await thrownBy(expectData(Promise.resolve({ data: { ok: true }, response: new Response(null, { status: 503 }) })));
    expect(error.key).toBe("errors.generic");
  });

  test("no answer at all is a network failure with status 0", async () => {
    const error = await thrownBy(expectData(Promise.reject(new TypeError("fetch failed"))));
    expect(error.key).toBe("errors.network");
    expect(error.status).toBe(0);
  });

  test("a refusal made before sending passes through unchanged", async () => {
    const refusal = new DriveError("errors.notFound");
    expect(await thrownBy(expectData(Promise.reject(refusal)))).toBe(refusal);
  });

  test("a 2xx answer gives its data", async () => {
    await expect(expectData(Promise.resolve({ data: { id: 1 }, response: new Response(null, { status: 200 }) }))).resolves.toEqual({ id: 1 });
    await expect(expectData(Promise.resolve({ response: new Response(null, { status: 204 }) }))).resolves.toBeUndefined();
  });

  test.each([
    // body retryAfter, Retry-After header, expected
    [90, undefined, 90],
    [undefined, "120", 120],
    [30, "120", 30],
    [0, "15", 15],
    [-5, undefined, undefined],
    ["90", undefined, undefined],
    [undefined, "Wed, 21 Oct 2026 07:28:00 GMT", undefined],
    [undefined, "0", undefined],
    [undefined, "-3", undefined],
    [undefined, "Infinity", undefined],
    [Number.POSITIVE_INFINITY, "7", 7],
  ])("retryAfter body %j header %j → %j", async (bodyValue, header, expected) => {
    const body = bodyValue === undefined ? { code: "too_many_requests" } : { code: "too_many_requests", retryAfter: bodyValue };
    const headers: Record<string, string> = header === undefined ? {} : { "Retry-After": header };
    const error = await thrownBy(expectData(Promise.resolve(answer(429, body, headers))));
    expect(error.retryAfter).toBe(expected);
  });

  test("userIds keeps only the text members", async () => {
    const error = await thrownBy(
      expectData(Promise.resolve(answer(400, { code: "mention_without_access", userIds: ["u1", 7, null, "u2", { id: "u3" }] }))),
    );
    expect(error.key).toBe("errors.mentionWithoutAccess");
    expect(error.userIds).toEqual(["u1", "u2"]);
    const notAList = await thrownBy(expectData(Promise.resolve(answer(400, { userIds: "u1" }))));
    expect(notAList.userIds).toEqual([]);
  });
});

describe("driveErrorFromBody", () => {
  test("reads the same fields as expectData", () => {
    const error = driveErrorFromBody(413, { code: "avatar_too_large", retryAfter: 3, userIds: ["a"] });
    expect([error.key, error.status, error.code, error.retryAfter, error.userIds]).toEqual([
      "errors.avatarTooLarge", 413, "avatar_too_large", 3, ["a"],
    ]);
  });
});

describe("statusErrorKey", () => {
  test.each([
    [402, "errors.planRequired"], [403, "errors.forbidden"], [404, "errors.notFound"], [409, "errors.nameTaken"],
    [412, "errors.versionMismatch"], [507, "errors.quotaExceeded"], [400, "errors.generic"], [500, "errors.generic"],
    [0, "errors.generic"],
  ])("%i → %s", (status, key) => expect(statusErrorKey(status)).toBe(key));
});

describe("PROBLEM_CODE_KEYS", () => {
  test("holds 169 distinct codes, each with a distinct key", () => {
    expect(PROBLEM_CODES).toHaveLength(169);
    expect(new Set(PROBLEM_CODES).size).toBe(169);
    expect(new Set(PROBLEM_CODE_KEYS.values()).size).toBe(169);
  });

  test.each([
    ["member_quota_exceeded", "errors.memberQuotaExceeded"],
    ["code_invalid", "errors.codeInvalid"],
    ["mfa_required_for_admin", "errors.mfaRequiredForAdmin"],
    ["totp_already_enabled", "errors.totpAlreadyEnabled"],
    ["ip_allowlist_excludes_you", "errors.ipAllowlistExcludesYou"],
    ["no_change", "errors.noChange"],
    ["reset_link_invalid", "errors.resetInvalid"],
    ["reset_link_expired", "errors.resetExpired"],
    ["reset_link_used", "errors.resetUsed"],
    ["file_infected", "errors.fileInfected"],
  ])("%s → %s", (code, key) => expect(PROBLEM_CODE_KEYS.get(code)).toBe(key));

  test("every key is errors. and camel case", () => {
    for (const key of PROBLEM_CODE_KEYS.values()) expect(key).toMatch(/^errors\.[a-z][a-zA-Z0-9]*$/);
  });
});

describe("message keys and waits", () => {
  const wait = new DriveError("errors.tooManyRequests", { status: 429, retryAfter: 90 });
  const noWait = new DriveError("errors.tooManyRequests", { status: 429 });
  const attempts = new DriveError("errors.tooManyAttempts", { status: 429, retryAfter: 3601 });
  const other = new DriveError("errors.forbidden", { status: 403, retryAfter: 5 });

  test.each([
    [wait, "errors.tooManyRequestsWait", { wait: "2 minutes" }],
    [noWait, "errors.tooManyRequests", undefined],
    [attempts, "errors.tooManyAttemptsWait", { wait: "2 hours" }],
    [other, "errors.forbidden", { wait: "5 seconds" }],
    [new Error("boom"), "errors.generic", undefined],
    ["a text", "errors.generic", undefined],
    [undefined, "errors.generic", undefined],
  ])("%o → %s %j", (thrown, key, values) => {
    expect(errorMessageKey(thrown)).toBe(key);
    expect(errorMessageValues(thrown, "en")).toEqual(values);
  });

  test.each([
    [0.2, "1 second"], [0, "1 second"], [-4, "1 second"], [Number.NaN, "1 second"], [1, "1 second"], [59, "59 seconds"],
    [59.5, "1 minute"], [60, "1 minute"], [90, "2 minutes"], [3599, "60 minutes"], [3600, "1 hour"],
    [3601, "2 hours"], [86400, "24 hours"],
  ])("formatWait(%f) in English → %s", (seconds, text) => expect(formatWait(seconds, "en")).toBe(text));

  test("formatWait in Arabic uses Arabic-Indic digits", () => {
    // Arabic words two of a unit as a dual, without a digit; five shows its digit.
    expect(formatWait(90, "ar")).toBe("دقيقتان");
    expect(formatWait(300, "ar")).toMatch(/٥/);
    expect(formatWait(300, "ar")).not.toMatch(/[0-9]/);
  });
});
