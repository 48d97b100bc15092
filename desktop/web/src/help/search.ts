import { ARABIC_ARTICLES } from "./articles.ar";
import { ENGLISH_ARTICLES } from "./articles.en";
import type { HelpArticle } from "./types";

export const HELP_ARTICLES: Readonly<Record<"ar" | "en", readonly HelpArticle[]>> = {
  ar: ARABIC_ARTICLES,
  en: ENGLISH_ARTICLES,
};

// Folds the spellings of a word together: marks and tatweel removed, the forms of alif, taa
// marbuta, alif maqsura and hamza carriers made one, Arabic-Indic digits made Western, lower case.
export function normalizeHelpText(text: string): string {
  return text
    .normalize("NFKD")
    .replace(/\p{M}/gu, "")
    .replace(/ـ/g, "")
    .replace(/[أإآٱ]/g, "ا")
    .replace(/ة/g, "ه")
    .replace(/ى/g, "ي")
    .replace(/ؤ/g, "و")
    .replace(/ئ/g, "ي")
    .replace(/[٠-٩]/g, (digit) => String(digit.charCodeAt(0) - 0x0660))
    .toLowerCase();
}

function queryWords(query: string): string[] {
  return normalizeHelpText(query)
    .split(/[\s\p{P}]+/u)
    .map((word) => (word.length > 3 && word.startsWith("ال") ? word.slice(2) : word))
    .filter((word) => word !== "");
}

function bodyTexts(article: HelpArticle): string[] {
  return article.sections.flatMap((section) => [
    ...(section.heading ? [section.heading] : []),
    ...section.paragraphs,
    ...(section.steps ?? []),
    ...(section.shortcuts ?? []).map((shortcut) => `${shortcut.keys} ${shortcut.action}`),
  ]);
}

export interface HelpResult {
  article: HelpArticle;
  score: number;
  snippet: string;
}

export function searchHelp(articles: readonly HelpArticle[], query: string): HelpResult[] {
  const words = queryWords(query);
  if (words.length === 0) return [];
  const results: HelpResult[] = [];
  for (const article of articles) {
    const title = normalizeHelpText(article.title);
    const summary = normalizeHelpText(article.summary);
    const keywords = normalizeHelpText(article.keywords.join(" "));
    const bodies = bodyTexts(article);
    const normalizedBodies = bodies.map(normalizeHelpText);
    let score = 0;
    let everyWord = true;
    for (const word of words) {
      const wordScore =
        (title.includes(word) ? 5 : 0) +
        (keywords.includes(word) ? 3 : 0) +
        (summary.includes(word) ? 2 : 0) +
        (normalizedBodies.some((body) => body.includes(word)) ? 1 : 0);
      if (wordScore === 0) {
        everyWord = false;
        break;
      }
      score += wordScore;
    }
    if (!everyWord) continue;
    const first = normalizedBodies.findIndex((body) => body.includes(words[0]!));
    results.push({ article, score, snippet: first >= 0 ? bodies[first]! : article.summary });
  }
  return results.sort((a, b) => b.score - a.score || (a.article.slug < b.article.slug ? -1 : a.article.slug > b.article.slug ? 1 : 0));
}
