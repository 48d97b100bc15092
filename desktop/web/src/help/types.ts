export interface HelpShortcut {
  keys: string;
  action: string;
}

export interface HelpSection {
  heading?: string;
  paragraphs: string[];
  steps?: string[];
  shortcuts?: HelpShortcut[];
}

export interface HelpArticle {
  slug: string;
  title: string;
  summary: string;
  keywords: string[];
  sections: HelpSection[];
}
