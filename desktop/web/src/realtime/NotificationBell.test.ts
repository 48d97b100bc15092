import { describe, expect, test } from "vitest";
import { badgeText, unreadSplit } from "./NotificationBell";

describe("the bell's counts", () => {
  const counts = {
    organizations: [
      { organizationId: "here", unread: 3 },
      { organizationId: "there", unread: 4 },
      { organizationId: "elsewhere", unread: 1 },
    ],
    addressed: 2,
  };
  test.each([
    ["here", { here: 5, elsewhere: 5 }],
    ["there", { here: 6, elsewhere: 4 }],
    [undefined, { here: 2, elsewhere: 8 }],
  ])("in %s", (organization, split) => {
    expect(unreadSplit(counts, organization)).toEqual(split);
  });
  test("nothing known is nothing unread", () => {
    expect(unreadSplit(undefined, "here")).toEqual({ here: 0, elsewhere: 0 });
  });
  test.each([
    [1, "en", "1"],
    [99, "en", "99"],
    [100, "en", "99+"],
    [12345, "en", "99+"],
    [100, "ar", "٩٩+"],
  ])("%i in %s shows %s", (count, language, text) => {
    expect(badgeText(count, language)).toBe(text);
  });
});
