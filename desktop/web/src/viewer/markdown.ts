// Markdown files rendered for reading. A document in the drive may come from anyone, so the
// rendered page must not run script, load anything, post anything or restyle the window: raw
// HTML is off, links are limited to a few schemes, images are named instead of loaded, and
// the result is sanitised once more before it reaches the page. Loaded on first use.
import DOMPurify from "dompurify";
import markdownIt, { type MarkdownIt, type Token } from "markdown-it";
import { externalHost } from "./logic";

export interface MarkdownLabels {
  // "Image from {{host}} not loaded"
  remoteImage: (host: string) => string;
  // "Open image"
  openImage: string;
}

const acceptedSchemes = /^(?:https?:|mailto:|#)/i;

export function isAcceptedAddress(address: string): boolean {
  return acceptedSchemes.test(address.trim());
}

// An address shown in place of a host (a same-origin or "data:" image) may be megabytes long.
const longestShownAddress = 120;

function shownAddress(address: string): string {
  return address.length > longestShownAddress ? `${address.slice(0, longestShownAddress)}…` : address;
}

const directedBlocks = new Set([
  "paragraph_open",
  "heading_open",
  "list_item_open",
  "blockquote_open",
  "table_open",
  "bullet_list_open",
  "ordered_list_open",
]);

function createRenderer(): MarkdownIt {
  const markdown = markdownIt({ html: false, linkify: true, typographer: false });
  // Every address is let through the parser so that images and refused links keep their place
  // in the document; the renderer below decides what each becomes.
  markdown.validateLink = () => true;
  markdown.linkify.set({ fuzzyLink: true });

  markdown.core.ruler.push("drive_blocks", (state) => {
    for (const token of state.tokens) {
      if (directedBlocks.has(token.type)) token.attrSet("dir", "auto");
      if (token.type === "inline") {
        const openLinks: Token[] = [];
        for (const child of token.children ?? []) markLink(child, openLinks);
      }
    }
  });
  // Column alignment comes as a style attribute; the page takes no inline styles from documents.
  markdown.core.ruler.push("drive_table_alignment", (state) => {
    for (const token of state.tokens) {
      if (token.type !== "th_open" && token.type !== "td_open") continue;
      const style = attribute(token, "style");
      if (style === null) continue;
      token.attrs = (token.attrs ?? []).filter(([name]) => name !== "style");
      const alignment = /^text-align:(left|right|center)$/.exec(style);
      if (alignment) token.attrJoin("class", `align-${alignment[1]}`);
    }
  });

  const rules = markdown.renderer.rules;
  rules.link_open = (tokens, index, options, _env, self) => {
    const token = tokens[index]!;
    if (token.meta?.refused) return "";
    return self.renderToken(tokens, index, options);
  };
  rules.link_close = (tokens, index, options, _env, self) => {
    const token = tokens[index]!;
    if (token.meta?.refused) return "";
    return self.renderToken(tokens, index, options);
  };
  rules.image = (tokens, index, _options, env) => {
    const { labels, origin } = env as unknown as RenderEnvironment;
    const image = tokens[index]!;
    const address = attribute(image, "src") ?? "";
    const host = shownAddress(externalHost(address, origin) ?? address);
    let note = `<span class="remote-image">${markdown.utils.escapeHtml(labels.remoteImage(host))}`;
    // Inside a link the note offers no second link: anchors do not nest, and the parser would
    // tear the surrounding one apart.
    if (isAcceptedAddress(address) && !image.meta?.insideLink) {
      note +=
        ` · <a href="${markdown.utils.escapeHtml(address)}" target="_blank" rel="noopener noreferrer">` +
        `${markdown.utils.escapeHtml(labels.openImage)}</a>`;
    }
    return `${note}</span>`;
  };
  return markdown;
}

function attribute(token: Token, name: string): string | null {
  const value = token.attrGet(name);
  return value === null ? null : String(value);
}

type RenderEnvironment = {
  labels: MarkdownLabels;
  origin: string;
};

// Link tokens come in nested open/close pairs within one inline token; both halves carry the
// decision, and an image learns whether a link that will be shown surrounds it.
function markLink(token: Token, openLinks: Token[]): void {
  if (token.type === "link_open") {
    const address = attribute(token, "href") ?? "";
    const refused = !isAcceptedAddress(address);
    token.meta = { ...token.meta, refused };
    if (!refused && !address.trim().startsWith("#")) {
      token.attrSet("target", "_blank");
      token.attrSet("rel", "noopener noreferrer");
    }
    openLinks.push(token);
  } else if (token.type === "link_close") {
    const opening = openLinks.pop();
    token.meta = { ...token.meta, refused: opening?.meta?.refused === true };
  } else if (token.type === "image") {
    token.meta = { ...token.meta, insideLink: openLinks.some((link) => link.meta?.refused === false) };
  }
}

let renderer: MarkdownIt | undefined;

const sanitizerSettings = {
  FORBID_TAGS: ["img", "style", "iframe", "form", "input", "svg", "math"],
  FORBID_ATTR: ["style"],
  ADD_ATTR: ["target"],
};

export function renderMarkdown(text: string, labels: MarkdownLabels, origin: string): string {
  renderer ??= createRenderer();
  const environment: RenderEnvironment = { labels, origin };
  const html = renderer.render(text, environment);
  return DOMPurify.sanitize(html, sanitizerSettings);
}
