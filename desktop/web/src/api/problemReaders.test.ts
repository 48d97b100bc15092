import { describe, expect, test } from "vitest";
import { DriveError } from "./driveError";
import { existingTagIdFrom, fileTypeRefusalFrom, mfaChallengeFrom, refusalMessage } from "./problemReaders";

// A translator with the English texts of the refusals, enough to see which sentence was chosen and
// what went into it.
const english: Record<string, string> = {
  "policy.refusal.hidden": "This file’s name hides its real type (.{{ext}}), so it can’t be uploaded.",
  "policy.refusal.program": "This file is a program, which your organization doesn’t allow.",
  "policy.refusal.notAllowed": "Your organization only allows certain file types, and .{{ext}} isn’t one of them.",
  "policy.refusal.notAllowedNone": "Your organization only allows certain file types, and files without an extension aren’t one of them.",
  "policy.refusal.tooLargeExtension": "Larger than the {{size}} your organization allows for .{{ext}} files.",
  "policy.refusal.tooLargeFamily": "Larger than the {{size}} your organization allows for {{family}}.",
  "policy.refusal.tooLargeAll": "Larger than the {{size}} your organization allows for any file.",
  "policy.refusal.blocked": "Your organization doesn’t allow .{{ext}} files.",
  "policy.refusal.blockedFamily": "Your organization doesn’t allow this kind of file.",
  "policy.familiesLower.video": "videos",
  "policy.familiesLower.executable": "programs and scripts",
};
const translate = (key: string, values: Record<string, string> = {}) =>
  (english[key] ?? key).replace(/\{\{(\w+)\}\}/g, (_, name: string) => values[name] ?? `{{${name}}}`);
const plain = (text: string) => text.replace(/[\u2068\u2069]/g, "");

describe("file-type refusals", () => {
  test.each([
    [{ reason: "hidden_extension", extension: "exe" }, "This file’s name hides its real type (.exe), so it can’t be uploaded."],
    [{ reason: "executable_content", extension: "txt" }, "This file is a program, which your organization doesn’t allow."],
    [{ reason: "not_allowed", extension: "psd" }, "Your organization only allows certain file types, and .psd isn’t one of them."],
    [{ reason: "not_allowed" }, "Your organization only allows certain file types, and files without an extension aren’t one of them."],
    [{ code: "file_type_too_large", extension: "mp4", family: "video", maxBytes: 104857600 }, "Larger than the 100 MB your organization allows for .mp4 files."],
    [{ code: "file_type_too_large", family: "video", maxBytes: 1073741824 }, "Larger than the 1 GB your organization allows for videos."],
    [{ code: "file_type_too_large", maxBytes: 104857600 }, "Larger than the 100 MB your organization allows for any file."],
    [{ reason: "something_else", extension: "zip" }, "Your organization doesn’t allow .zip files."],
    [{}, "Your organization doesn’t allow this kind of file."],
    // A family the client cannot name reads as no family, never as a raw key.
    [{ code: "file_type_too_large", family: "hologram", maxBytes: 2048 }, "Larger than the 2 KB your organization allows for any file."],
    // No limit known: the size is left empty rather than "0 B".
    [{ code: "file_type_too_large", maxBytes: 0 }, "Larger than the  your organization allows for any file."],
  ])("%j", (fields, sentence) => {
    const refusal = fileTypeRefusalFrom({ code: "file_type_blocked", ...fields });
    expect(refusal).not.toBeNull();
    expect(plain(refusalMessage(refusal!, translate, "en"))).toBe(sentence);
  });

  test("an inserted extension is isolated from the sentence's direction", () => {
    const refusal = fileTypeRefusalFrom({ code: "file_type_blocked", extension: "zip" })!;
    expect(refusalMessage(refusal, translate, "en")).toContain(".\u2068zip\u2069 files");
  });

  test("reads and checks each field", () => {
    expect(
      fileTypeRefusalFrom({ code: "file_type_too_large", scope: "drive", extension: ".mov", family: "video", maxBytes: 10, name: "a.mov" }),
    ).toEqual({ code: "file_type_too_large", reason: "too_large", scope: "drive", extension: "mov", family: "video", maxBytes: 10, name: "a.mov" });
    expect(fileTypeRefusalFrom({ code: "file_type_blocked", reason: 3, extension: 4, maxBytes: "10", name: null })).toEqual({
      code: "file_type_blocked", reason: "blocked", extension: "",
    });
  });

  test.each([[{ code: "type_always_blocked" }], [{}], [null], ["file_type_blocked"], [[{ code: "file_type_blocked" }]]])(
    "%j is no refusal",
    (body) => expect(fileTypeRefusalFrom(body)).toBeNull(),
  );
});

describe("mfaChallengeFrom", () => {
  test.each([
    [{ code: "mfa_required", challengeToken: "t", methods: ["totp", "email"], expiresIn: 120 }, { token: "t", methods: ["totp", "email"], expiresIn: 120 }],
    [{ code: "mfa_required", challengeToken: "t" }, { token: "t", methods: [], expiresIn: 300 }],
    [{ code: "mfa_required", challengeToken: "t", methods: ["email", 3, null], expiresIn: "60" }, { token: "t", methods: ["email"], expiresIn: 300 }],
    [{ code: "mfa_required", challengeToken: "t", methods: "totp", expiresIn: -1 }, { token: "t", methods: [], expiresIn: 300 }],
    [{ code: "mfa_required" }, null],
    [{ code: "mfa_required", challengeToken: 5 }, null],
    [{ code: "mfa_required", challengeToken: "" }, null],
    [{ code: "account_locked", challengeToken: "t" }, null],
    [undefined, null],
  ])("%j → %j", (body, challenge) => expect(mfaChallengeFrom(body)).toEqual(challenge));
});

describe("existingTagIdFrom", () => {
  test.each([
    [new DriveError("errors.tagNameTaken", { code: "tag_name_taken", problem: { code: "tag_name_taken", existingTagId: "tag-1" } }), "tag-1"],
    [new DriveError("errors.tagNameTaken", { code: "tag_name_taken", problem: { existingTagId: 9 } }), undefined],
    [new DriveError("errors.nameTaken", { code: "name_taken", problem: { existingTagId: "tag-1" } }), undefined],
    [{ code: "tag_name_taken", problem: { existingTagId: "tag-1" } }, undefined],
  ])("%o → %j", (thrown, id) => expect(existingTagIdFrom(thrown)).toBe(id));
});
