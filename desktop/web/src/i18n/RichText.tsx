import { Fragment } from "react";

// A translated text with marked parts. Only the known tag <email> becomes an element (an isolated
// left-to-right span in medium weight); every other character, "<" included, stays text, so a
// name inserted into a translation can never become markup.
const EMAIL = /<email>([\s\S]*?)<\/email>/g;

export function RichText({ text }: { text: string }) {
  const parts: React.ReactNode[] = [];
  let last = 0;
  for (const match of text.matchAll(EMAIL)) {
    if (match.index > last) parts.push(<Fragment key={`t${last}`}>{text.slice(last, match.index)}</Fragment>);
    parts.push(
      <bdi key={`e${match.index}`} dir="ltr" style={{ fontWeight: 500 }}>
        {match[1]}
      </bdi>,
    );
    last = match.index + match[0].length;
  }
  if (last < text.length) parts.push(<Fragment key={`t${last}`}>{text.slice(last)}</Fragment>);
  return <>{parts}</>;
}
