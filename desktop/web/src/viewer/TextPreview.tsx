import { useEffect, useRef, useState } from "react";
import { isDriveError } from "../api/driveError";
import type { PreviewText } from "../api/outside";
import { formatBytes } from "../format/numbers";
import { useLocale, useTranslate } from "../i18n/LocaleProvider";
import { contentFailureReason, HIGHLIGHT_LIMIT, type Preview, type PreviewReason, textFormat, type TextFormat, truncationInfo } from "./logic";
import { loadHighlight, loadMarkdown } from "./renderers";
import { useTextContent } from "./useTextContent";
import "./viewer.css";

export interface TextPreviewProps {
  // A ready preview of kind "text".
  preview: Preview;
  name: string;
  // The content could not be read; the viewer shows why instead of this preview.
  onFailed: (reason: PreviewReason) => void;
}

export function TextPreview({ preview, name, onFailed }: TextPreviewProps) {
  const { t } = useTranslate();
  const content = useTextContent(preview.previewUrl);
  const failure = content.error;

  useEffect(() => {
    if (!failure) return;
    onFailed(isDriveError(failure) ? contentFailureReason(failure.status, failure.code) : "failed");
  }, [failure, onFailed]);

  if (failure) return null;
  if (!content.data) {
    return (
      <div className="viewer-loading" role="status">
        <span className="viewer-spinner" aria-hidden="true" />
        {t("viewer.loading")}
      </div>
    );
  }
  return <TextView content={content.data} format={textFormat(name)} preview={preview} identity={`${preview.previewUrl}\n${content.dataUpdatedAt}`} />;
}

// The encodings whose text is shown as it is stored; for any other the note says it was converted.
const unchangedEncodings = new Set(["utf-8", "utf8", "us-ascii"]);

export function convertedEncoding(encoding: string | undefined): string | null {
  return encoding && !unchangedEncodings.has(encoding.trim().toLowerCase()) ? encoding : null;
}

export interface TextViewProps {
  content: PreviewText;
  format: TextFormat;
  preview: Preview;
  // Changes whenever the text may have: results rendered for another identity are never shown.
  identity: string;
}

export function TextView({ content, format, preview, identity }: TextViewProps) {
  const { t } = useTranslate();
  const { locale } = useLocale();
  const [rendered, setRendered] = useState(true);
  const { text } = content;

  const tooLongToHighlight = format.kind === "code" && text.length > HIGHLIGHT_LIMIT;
  const markdownShown = format.kind === "markdown" && rendered;
  const highlighted = format.kind === "code" && !tooLongToHighlight;

  const job = markdownShown
    ? {
        key: `${identity}\nmarkdown\n${locale}`,
        make: async () => {
          const { renderMarkdown } = await loadMarkdown();
          const labels = { remoteImage: (host: string) => t("viewer.text.remoteImage", { host }), openImage: t("viewer.text.openImage") };
          return renderMarkdown(text, labels, window.location.origin);
        },
      }
    : highlighted
      ? {
          key: `${identity}\ncode\n${format.language}`,
          make: async () => (await loadHighlight()).highlight(text, format.language),
        }
      : null;
  const result = useRendering(job);

  const truncation = truncationInfo(preview);
  const encoding = convertedEncoding(content.encoding);
  const bar = truncation || tooLongToHighlight || format.kind === "markdown" || encoding;

  let body;
  if (markdownShown && typeof result === "string") {
    body = <article className="viewer-markdown" dir="auto" dangerouslySetInnerHTML={{ __html: result }} />;
  } else if (highlighted && typeof result === "string") {
    body = (
      <pre className="viewer-text viewer-code" dir="ltr">
        <code className="hljs" dangerouslySetInnerHTML={{ __html: result }} />
      </pre>
    );
  } else if (markdownShown && result === "pending") {
    body = (
      <div className="viewer-loading" role="status">
        <span className="viewer-spinner" aria-hidden="true" />
        {t("viewer.loading")}
      </div>
    );
  } else {
    // Plain text, Markdown source, code too long to highlight, code while its highlighting
    // loads, and any text whose renderer could not be loaded.
    body = (
      <pre className="viewer-text" dir={format.kind === "code" ? "ltr" : "auto"}>
        {text}
      </pre>
    );
  }

  return (
    <div className="viewer-text-preview">
      {bar && (
        <div className="viewer-text-bar">
          {truncation && (
            <p>
              {t("viewer.text.truncated", {
                shown: formatBytes(truncation.shown, locale),
                total: formatBytes(truncation.total, locale),
              })}
            </p>
          )}
          {tooLongToHighlight && <p>{t("viewer.text.plainBecauseLarge")}</p>}
          {encoding && <p>{t("viewer.text.encoding", { encoding })}</p>}
          {format.kind === "markdown" && (
            <div className="viewer-switch" role="group">
              <button type="button" aria-pressed={rendered} onClick={() => setRendered(true)}>
                {t("viewer.text.rendered")}
              </button>
              <button type="button" aria-pressed={!rendered} onClick={() => setRendered(false)}>
                {t("viewer.text.source")}
              </button>
            </div>
          )}
        </div>
      )}
      {body}
    </div>
  );
}

type RenderState = { key: string; html: string } | { key: string; failed: true };

// Runs one rendering per key in a lazily loaded part. The answer of an earlier key is dropped,
// so switching files or modes quickly never shows a stale rendering.
function useRendering(job: { key: string; make: () => Promise<string> } | null): string | "pending" | "failed" | null {
  const [state, setState] = useState<RenderState | null>(null);
  const done = useRef<RenderState | null>(null);
  done.current = state;
  const key = job?.key ?? null;
  useEffect(() => {
    // Coming back to the mode shown last (source, then rendered again) reuses its result.
    if (!job || done.current?.key === job.key) return;
    let current = true;
    job.make().then(
      (html) => current && setState({ key: job.key, html }),
      () => current && setState({ key: job.key, failed: true }),
    );
    return () => {
      current = false;
    };
    // The job is rebuilt on every render; its key names everything it depends on.
  }, [key]);
  if (key === null) return null;
  if (!state || state.key !== key) return "pending";
  return "html" in state ? state.html : "failed";
}
