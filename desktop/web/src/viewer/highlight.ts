// Syntax highlighting of code files, loaded on first use. The common language set plus the
// languages of the viewer's extension table that it lacks.
import highlighter from "highlight.js/lib/common";
import clojure from "highlight.js/lib/languages/clojure";
import dart from "highlight.js/lib/languages/dart";
import dockerfile from "highlight.js/lib/languages/dockerfile";
import elixir from "highlight.js/lib/languages/elixir";
import erlang from "highlight.js/lib/languages/erlang";
import gradle from "highlight.js/lib/languages/gradle";
import haskell from "highlight.js/lib/languages/haskell";
import latex from "highlight.js/lib/languages/latex";
import powershell from "highlight.js/lib/languages/powershell";
import properties from "highlight.js/lib/languages/properties";
import protobuf from "highlight.js/lib/languages/protobuf";
import scala from "highlight.js/lib/languages/scala";

for (const [name, language] of Object.entries({
  clojure,
  dart,
  dockerfile,
  elixir,
  erlang,
  gradle,
  haskell,
  latex,
  powershell,
  properties,
  protobuf,
  scala,
})) {
  highlighter.registerLanguage(name, language);
}

// The HTML of the text with the tokens in spans of "hljs-" classes; the highlighter escapes the
// text itself, and emits no other markup.
export function highlight(text: string, language: string): string {
  if (highlighter.getLanguage(language)) {
    return highlighter.highlight(text, { language, ignoreIllegals: true }).value;
  }
  return highlighter.highlightAuto(text).value;
}

export function knowsLanguage(language: string): boolean {
  return highlighter.getLanguage(language) !== undefined;
}
