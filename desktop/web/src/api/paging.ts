// The three ways of reading lists that page with "pageToken" and "nextPageToken".

export interface Page<T> {
  items: T[];
  nextPageToken?: string | null;
}

export type PageReader<T> = (pageToken: string | undefined) => Promise<Page<T>>;

export interface Listing<T> {
  items: T[];
  // More pages were on offer when reading stopped.
  truncated: boolean;
}

function nextToken(page: Page<unknown>): string | undefined {
  const token = page.nextPageToken;
  return typeof token === "string" && token !== "" ? token : undefined;
}

// Reads pages until none is left or `maxPages` were read. A service that hands back a token it
// already gave would loop for ever; the reading stops there and says it was cut.
export async function readPages<T>(readPage: PageReader<T>, maxPages: number): Promise<Listing<T>> {
  const items: T[] = [];
  const seen = new Set<string>();
  let token: string | undefined;
  for (let pages = 0; pages < maxPages; pages += 1) {
    const page = await readPage(token);
    if (Array.isArray(page.items)) items.push(...page.items);
    token = nextToken(page);
    if (token === undefined) return { items, truncated: false };
    if (seen.has(token)) return { items, truncated: true };
    seen.add(token);
  }
  return { items, truncated: true };
}

// Read everything (people, group and link shares of a drive). The bound only guards against a
// service that never stops; no real drive comes near it.
export const READ_ALL_PAGE_LIMIT = 10_000;

export async function readAllPages<T>(readPage: PageReader<T>): Promise<Listing<T>> {
  return readPages(readPage, READ_ALL_PAGE_LIMIT);
}

// Load on demand: the token of the page after this one, for the data cache's next-page parameter.
export function nextPageParam(page: Page<unknown>): string | undefined {
  return nextToken(page);
}
