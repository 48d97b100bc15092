// @vitest-environment jsdom
import { describe, expect, test } from "vitest";
import { renderMarkdown } from "./markdown";

const origin = "http://127.0.0.1:5173";
const labels = {
  remoteImage: (host: string) => `Image from ${host} not loaded`,
  openImage: "Open image",
};

function rendered(markdown: string): HTMLElement {
  const holder = document.createElement("div");
  holder.innerHTML = renderMarkdown(markdown, labels, origin);
  return holder;
}

const forbiddenElements = "script, img, picture, source, video, audio, style, link, iframe, frame, object, embed, form, input, button, textarea, select, svg, math, meta, base";
const fetchingAttributes = ["src", "srcset", "srcdoc", "poster", "background", "action", "formaction", "data", "xlink:href"];

// Whatever a document holds, the rendered page has no element that runs, loads or posts
// anything, and every link is one of the accepted kinds.
function expectInert(holder: HTMLElement): void {
  expect(holder.querySelectorAll(forbiddenElements)).toHaveLength(0);
  for (const element of holder.querySelectorAll("*")) {
    for (const attribute of element.attributes) {
      expect(attribute.name).not.toMatch(/^on/i);
      expect(attribute.name).not.toBe("style");
      expect(fetchingAttributes).not.toContain(attribute.name.toLowerCase());
    }
    const href = element.getAttribute("href");
    if (href !== null) {
      expect(element.tagName).toBe("A");
      expect(href.trim()).toMatch(/^(https?:|mailto:|#)/i);
    }
    if (element.getAttribute("target") !== null) {
      expect(element.getAttribute("rel")).toBe("noopener noreferrer");
    }
  }
}

describe("refused links stay text", () => {
  test.each([
    ["inline", "[click me](javascript:alert(1))"],
    ["upper case", "[click me](JAVASCRIPT:alert(1))"],
    ["entity-encoded scheme", "[click me](jav&#x61;script:alert(1))"],
    ["leading space in angle brackets", "[click me](< javascript:alert(1)>)"],
    ["vbscript", "[click me](vbscript:msgbox)"],
    ["data document", "[click me](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)"],
    ["file", "[click me](file:///etc/passwd)"],
    ["relative", "[click me](../secret.md)"],
    ["scheme-relative", "[click me](//evil.example/x)"],
    ["reference", "[click me][target]\n\n[target]: javascript:alert(1)"],
  ])("%s", (_, markdown) => {
    const holder = rendered(markdown);
    expectInert(holder);
    expect(holder.querySelector("a")).toBeNull();
    expect(holder.textContent).toContain("click me");
  });

  test("an autolink of a refused scheme shows its address as text", () => {
    const holder = rendered("<javascript:alert(1)>");
    expect(holder.querySelector("a")).toBeNull();
    expect(holder.textContent).toContain("javascript:alert(1)");
  });
});

describe("accepted links", () => {
  test.each([
    ["[site](https://example.com/a?b=c)", "https://example.com/a?b=c", "_blank"],
    ["[site](HTTP://example.com/)", "HTTP://example.com/", "_blank"],
    ["[mail](mailto:someone@example.com)", "mailto:someone@example.com", "_blank"],
    ["see https://example.com/page", "https://example.com/page", "_blank"],
    ["see www.example.com", "http://www.example.com", "_blank"],
    ["write to someone@example.com", "mailto:someone@example.com", "_blank"],
    ["[below](#usage)", "#usage", null],
  ])("%s links to %s", (markdown, href, target) => {
    const holder = rendered(markdown);
    expectInert(holder);
    const link = holder.querySelector("a")!;
    expect(link.getAttribute("href")).toBe(href);
    expect(link.getAttribute("target")).toBe(target);
  });

  test("a refused link nested beside an accepted one keeps each decision", () => {
    const holder = rendered("[one](javascript:x) and [two](https://example.com) and [three](data:x)");
    expect([...holder.querySelectorAll("a")].map((link) => link.textContent)).toEqual(["two"]);
    expect(holder.textContent).toBe("one and two and three\n");
  });
});

describe("raw HTML is text", () => {
  test.each([
    "<script>alert(1)</script>",
    '<img src="https://tracker.example/p.gif" onerror="alert(1)">',
    '<svg onload="alert(1)"><circle r="4"/></svg>',
    '<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>',
    '<iframe src="https://evil.example"></iframe>',
    "<style>body { display: none }</style>",
    '<form action="https://evil.example"><input name="password"><button>Go</button></form>',
    '<a href="javascript:alert(1)">raw link</a>',
    '<div style="position:fixed;inset:0">cover</div>',
    "<!-- comment --><base href=\"https://evil.example/\">",
  ])("%s", (markdown) => {
    const holder = rendered(markdown);
    expectInert(holder);
    expect(holder.querySelector("div, base")).toBeNull();
    // The source is shown as written.
    expect(holder.textContent).toContain(markdown.slice(0, 8));
  });
});

describe("images are named, never loaded", () => {
  test.each([
    ["![chart](https://images.example.com/chart.png)", "Image from images.example.com not loaded", "https://images.example.com/chart.png"],
    ['![chart](https://images.example.com:8443/c.png "title")', "Image from images.example.com:8443 not loaded", "https://images.example.com:8443/c.png"],
    ["![pixel](http://127.0.0.1:5173/api/track.png)", "Image from http://127.0.0.1:5173/api/track.png not loaded", "http://127.0.0.1:5173/api/track.png"],
    ["![local](/drive/photo.png)", "Image from /drive/photo.png not loaded", null],
    ["![x](javascript:alert(1))", "Image from javascript not loaded", null],
    // Inside a link the note offers no second one.
    ["[![badge](https://badge.example/b.svg)](https://example.com)", "Image from badge.example not loaded", null],
    ["[![badge](https://badge.example/b.svg)](javascript:x)", "Image from badge.example not loaded", "https://badge.example/b.svg"],
  ])("%s", (markdown, note, openAddress) => {
    const holder = rendered(markdown);
    expectInert(holder);
    const shown = holder.querySelector(".remote-image")!;
    expect(shown.textContent).toContain(note);
    const open = [...shown.querySelectorAll("a")];
    if (openAddress === null) {
      expect(open).toHaveLength(0);
    } else {
      expect(open.map((link) => [link.textContent, link.getAttribute("href"), link.getAttribute("target")])).toEqual([
        ["Open image", openAddress, "_blank"],
      ]);
      expect(shown.textContent).toBe(`${note} · Open image`);
    }
  });

  test("a data: image is named by a shortened address and offers nothing to open", () => {
    const data = `data:image/png;base64,${"A".repeat(100_000)}`;
    const holder = rendered(`![inline](${data})`);
    expectInert(holder);
    const shown = holder.querySelector(".remote-image")!;
    expect(shown.querySelector("a")).toBeNull();
    expect(shown.textContent!.length).toBeLessThan(200);
    expect(shown.textContent).toMatch(/^Image from data:image\/png;base64,A+… not loaded$/);
  });

  test("labels are text, not markup", () => {
    const holder = renderMarkdown("![x](https://example.com/a.png)", { remoteImage: (host) => `<b>${host}</b>`, openImage: "<i>open</i>" }, origin);
    expect(holder).not.toContain("<b>");
    expect(holder).not.toContain("<i>");
  });
});

test("blocks read in their own direction; tables align by class", () => {
  const holder = rendered("# عنوان\n\ntext\n\n- item\n\n> quote\n\n| a | b |\n|:--|--:|\n| 1 | 2 |\n\n1. first");
  expectInert(holder);
  for (const selector of ["h1", "p", "ul", "ol", "li", "blockquote", "table"]) {
    expect(holder.querySelector(selector)?.getAttribute("dir"), selector).toBe("auto");
  }
  expect([...holder.querySelectorAll("th")].map((cell) => cell.className)).toEqual(["align-left", "align-right"]);
});

test("no typographic replacements", () => {
  expect(rendered('"quoted" -- (c) ...').textContent).toBe('"quoted" -- (c) ...\n');
});

test("code blocks keep their text and add no markup", () => {
  const holder = rendered("```html\n<script>alert(1)</script>\n```");
  expectInert(holder);
  expect(holder.querySelector("pre code")!.textContent).toBe("<script>alert(1)</script>\n");
});
