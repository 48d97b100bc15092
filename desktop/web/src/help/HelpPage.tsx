import { useState } from "react";
import { isSupportedLanguage } from "../i18n/languages";
import { useTranslate } from "../i18n/LocaleProvider";
import { HELP_ARTICLES, searchHelp } from "./search";
import type { HelpArticle } from "./types";

// Eight guides have an icon and colour of their own; the rest share those of "getting-started".
const OWN_LOOKS: Readonly<Record<string, { icon: string; color: string }>> = {
  "getting-started": { icon: "◎", color: "var(--vorna-brand-500)" },
  "uploading-and-sync": { icon: "⇅", color: "var(--vorna-sky-500)" },
  sharing: { icon: "⤴", color: "var(--vorna-violet-500)" },
  "security-and-2fa": { icon: "⛨", color: "var(--vorna-emerald-500)" },
  "plans-and-billing": { icon: "◈", color: "var(--vorna-amber-500)" },
  "favorites-recent-and-tags": { icon: "★", color: "var(--vorna-rose-500)" },
  searching: { icon: "⌕", color: "var(--vorna-teal-500)" },
  "keyboard-shortcuts": { icon: "⌨", color: "var(--vorna-slate-500)" },
};

export function helpLook(slug: string): { icon: string; color: string } {
  return OWN_LOOKS[slug] ?? OWN_LOOKS["getting-started"]!;
}

function Icon({ slug }: { slug: string }) {
  const look = helpLook(slug);
  return (
    <span className="help-icon" aria-hidden="true" style={{ color: look.color }}>
      {look.icon}
    </span>
  );
}

function Article({ article, onBack }: { article: HelpArticle; onBack: () => void }) {
  const { t, i18n } = useTranslate();
  // The arrow points against the reading direction: back is to the right in Arabic.
  const arrow = i18n.language === "ar" ? "→" : "←";
  return (
    <article className="help-article">
      <button type="button" className="help-back" onClick={onBack}>
        <span aria-hidden="true">{arrow}</span> {t("help.back")}
      </button>
      <Icon slug={article.slug} />
      <h1>{article.title}</h1>
      <p className="help-summary">{article.summary}</p>
      {article.sections.map((section, index) => (
        <section key={index}>
          {section.heading ? <h2>{section.heading}</h2> : null}
          {section.paragraphs.map((paragraph, at) => (
            <p key={at}>{paragraph}</p>
          ))}
          {section.steps ? (
            <ol>
              {section.steps.map((step, at) => (
                <li key={at}>{step}</li>
              ))}
            </ol>
          ) : null}
          {section.shortcuts ? (
            <dl className="help-shortcuts">
              {section.shortcuts.map((shortcut) => (
                <div key={shortcut.keys}>
                  <dt>
                    <kbd dir="ltr">{shortcut.keys}</kbd>
                  </dt>
                  <dd>{shortcut.action}</dd>
                </div>
              ))}
            </dl>
          ) : null}
        </section>
      ))}
    </article>
  );
}

export interface HelpPageProps {
  // The slug the route names, if any.
  article?: string | undefined;
  // Opens an article (or the list, with none); without it the page keeps the choice itself.
  onOpen?: ((slug: string | undefined) => void) | undefined;
}

export function HelpPage({ article, onOpen }: HelpPageProps) {
  const { t, i18n } = useTranslate();
  const articles = HELP_ARTICLES[isSupportedLanguage(i18n.language) ? i18n.language : "ar"];
  const [query, setQuery] = useState("");
  const [chosen, setChosen] = useState<string | undefined>(article);
  const shown = onOpen ? article : chosen;
  const open = (slug: string | undefined) => {
    setQuery("");
    if (onOpen) onOpen(slug);
    else setChosen(slug);
  };

  let body;
  if (query.trim() !== "") {
    const results = searchHelp(articles, query);
    body =
      results.length === 0 ? (
        <div className="help-empty">
          <p>{t("help.noResults", { query: query.trim() })}</p>
          <p>{t("help.noResultsBody")}</p>
        </div>
      ) : (
        <ul className="help-results">
          {results.map(({ article: result, snippet }) => (
            <li key={result.slug}>
              <button type="button" onClick={() => open(result.slug)}>
                <Icon slug={result.slug} />
                <span className="help-result-title">{result.title}</span>
                <span className="help-snippet" style={{ display: "-webkit-box", WebkitLineClamp: 2, WebkitBoxOrient: "vertical", overflow: "hidden" }}>
                  {snippet}
                </span>
              </button>
            </li>
          ))}
        </ul>
      );
  } else {
    const current = articles.find((candidate) => candidate.slug === shown);
    body = current ? (
      <Article article={current} onBack={() => open(undefined)} />
    ) : (
      <ul className="help-grid">
        {articles.map((candidate) => (
          <li key={candidate.slug}>
            <button type="button" onClick={() => open(candidate.slug)}>
              <Icon slug={candidate.slug} />
              <span className="help-result-title">{candidate.title}</span>
              <span className="help-summary">{candidate.summary}</span>
            </button>
          </li>
        ))}
      </ul>
    );
  }

  return (
    <main className="help-page">
      <header>
        <h1>{t("help.title")}</h1>
        <p>{t("help.subtitle")}</p>
        <input
          type="search"
          aria-label={t("help.searchLabel")}
          placeholder={t("help.searchPlaceholder")}
          value={query}
          onChange={(event) => setQuery(event.target.value)}
        />
      </header>
      {body}
    </main>
  );
}
