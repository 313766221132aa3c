// The game sites' news: request, reply reading, local cache and the addresses an entry opens.
// Everything that comes from the network here is data: it is read into plain text fields and the
// panel shows it as text.

/** One news entry as the panel keeps and shows it. */
export interface NewsItem {
  slug: string;
  title: string;
  summary?: string;
  image?: string;
  at?: string;
  date?: string;
}

export type NewsLoadState = "loading" | "ok" | "stale" | "failed";

export const NEWS_LIMIT = 4;
/** The panel shows every entry a reply or the cache holds, up to this many: a site that sends
 * thousands would otherwise have them all drawn and kept. */
export const NEWS_SHOWN_MAX = 100;
export const NEWS_TIMEOUT_MS = 10_000;
const CACHE_PREFIX = "qx-news-";

export function withoutTrailingSlash(origin: string): string {
  return origin.replace(/\/+$/, "");
}

/** The local-storage key of a game's news in a language; the first game keeps the short form. */
export function newsCacheKey(gameId: string, locale: string, firstGameId: string): string {
  return gameId === firstGameId ? `${CACHE_PREFIX}${locale}` : `${CACHE_PREFIX}${gameId}-${locale}`;
}

export function languagePrefix(locale: string): string {
  return locale === "en" ? "" : `/${locale}`;
}

export function newsRequestUrl(feedOrigin: string, locale: string): string {
  return `${withoutTrailingSlash(feedOrigin)}/api/news?locale=${encodeURIComponent(locale)}&limit=${NEWS_LIMIT}`;
}

export function allNewsUrl(siteOrigin: string, locale: string): string {
  return `${withoutTrailingSlash(siteOrigin)}${languagePrefix(locale)}/news`;
}

export function newsEntryUrl(siteOrigin: string, locale: string, slug: string): string {
  return `${allNewsUrl(siteOrigin, locale)}/${slug}`;
}

/** A picture path on the site, or a full address as given; null without a picture. */
export function newsPictureUrl(siteOrigin: string, image: string | undefined): string | null {
  if (!image) return null;
  return image.startsWith("/") ? withoutTrailingSlash(siteOrigin) + image : image;
}

function text(v: unknown): string | undefined {
  return typeof v === "string" && v !== "" ? v : undefined;
}

/**
 * The entries of a news list: the known keys of each entry, entries without a slug or title (or
 * that are no objects) left out, and a slug seen twice kept only the first time, since the list is
 * keyed by slug. At most `NEWS_SHOWN_MAX` of them. Null when the value is no list at all.
 */
export function readNewsList(value: unknown): NewsItem[] | null {
  if (!Array.isArray(value)) return null;
  const seen = new Set<string>();
  const out: NewsItem[] = [];
  for (const raw of value) {
    if (out.length === NEWS_SHOWN_MAX) break;
    if (raw === null || typeof raw !== "object" || Array.isArray(raw)) continue;
    const r = raw as Record<string, unknown>;
    const slug = text(r.slug);
    const title = text(r.title);
    if (slug === undefined || title === undefined || seen.has(slug)) continue;
    seen.add(slug);
    const item: NewsItem = { slug, title };
    for (const key of ["summary", "image", "at", "date"] as const) {
      const v = text(r[key]);
      if (v !== undefined) item[key] = v;
    }
    out.push(item);
  }
  return out;
}

/** The cached list under a key; null when there is none, storage cannot be read or the text is no list. */
export function readNewsCache(key: string): NewsItem[] | null {
  try {
    const stored = window.localStorage.getItem(key);
    return stored === null ? null : readNewsList(JSON.parse(stored));
  } catch {
    return null;
  }
}

export function writeNewsCache(key: string, items: NewsItem[]): void {
  try {
    window.localStorage.setItem(key, JSON.stringify(items));
  } catch {
    // Full or refused storage: the next start simply has no cached list.
  }
}

/** The publication date as day and full month name in the language, without the year. */
export function newsDateText(item: NewsItem, locale: string): string {
  const when = item.at ?? item.date;
  if (when === undefined) return "";
  const d = new Date(when);
  if (Number.isNaN(d.getTime())) return String(d);
  return new Intl.DateTimeFormat(locale, { day: "numeric", month: "long" }).format(d);
}

class NewsRequestError extends Error {
  constructor(
    message: string,
    readonly again: boolean,
  ) {
    super(message);
  }
}

// The statuses after which a GET is worth one more try, as for a network failure or time-out.
const RETRY_STATUSES = new Set([408, 409, 425, 429, 500, 502, 503, 504]);

async function requestOnce(url: string, timeoutMs: number): Promise<unknown> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    let response: Response;
    try {
      response = await fetch(url, { signal: abort.signal, headers: { accept: "application/json" } });
    } catch (e) {
      throw new NewsRequestError(String(e), true);
    }
    if (response.status >= 400) {
      throw new NewsRequestError(`status ${response.status}`, RETRY_STATUSES.has(response.status));
    }
    let body: string;
    try {
      body = await response.text();
    } catch (e) {
      // The body broke off, or the time-out struck while it came in.
      throw new NewsRequestError(String(e), true);
    }
    try {
      return JSON.parse(body);
    } catch (e) {
      throw new NewsRequestError(`unreadable reply: ${String(e)}`, false);
    }
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Asks a feed origin for its news in a language: one more try after a network failure, a time-out
 * or a passing server status. Rejects on every failure, also for a reply without a news list (that
 * reply must not replace a list the user has).
 */
export async function fetchNews(
  feedOrigin: string,
  locale: string,
  timeoutMs: number = NEWS_TIMEOUT_MS,
): Promise<NewsItem[]> {
  const url = newsRequestUrl(feedOrigin, locale);
  let reply: unknown;
  try {
    reply = await requestOnce(url, timeoutMs);
  } catch (e) {
    if (!(e instanceof NewsRequestError) || !e.again) throw e;
    reply = await requestOnce(url, timeoutMs);
  }
  const list =
    reply !== null && typeof reply === "object"
      ? readNewsList((reply as Record<string, unknown>).news)
      : null;
  if (list === null) throw new Error("reply without a news list");
  return list;
}
