import { ref, watch, type Ref } from "vue";
import {
  fetchNews,
  newsCacheKey,
  readNewsCache,
  writeNewsCache,
  type NewsItem,
  type NewsLoadState,
} from "../lib/news";
import { reloadPeriodMs } from "../lib/period";

/** What the panel's news depend on: the game, its feed origin for the region, and the language. */
export interface NewsSource {
  gameId: string;
  /** The catalog's first game, whose cache entry has the short key. */
  firstGameId: string;
  feedOrigin: string;
  region: string;
  locale: string;
}

export interface NewsFeed {
  items: Ref<NewsItem[]>;
  loadState: Ref<NewsLoadState>;
  load: () => Promise<void>;
  /** Loads now and then every ten minutes, and again whenever the source changes. */
  start: () => void;
  stop: () => void;
}

function sameAsk(a: NewsSource, b: NewsSource): boolean {
  return a.gameId === b.gameId && a.locale === b.locale && a.region === b.region;
}

export function useNewsFeed(source: () => NewsSource): NewsFeed {
  const items = ref<NewsItem[]>([]);
  const loadState = ref<NewsLoadState>("loading");
  let timer: ReturnType<typeof setInterval> | null = null;
  // Loads are numbered; the number of the newest one whose answer is on screen. An older load's
  // answer or failure that comes after it would put back an older list or note.
  let asked = 0;
  let shown = 0;
  let stopWatch: (() => void) | null = null;

  async function load(): Promise<void> {
    const ask = { ...source() };
    const mine = ++asked;
    const key = newsCacheKey(ask.gameId, ask.locale, ask.firstGameId);
    const cached = readNewsCache(key);
    if (cached !== null && items.value.length === 0) items.value = cached;
    try {
      const news = await fetchNews(ask.feedOrigin, ask.locale);
      // An answer for a game, language or region that is no longer on screen must neither show
      // nor be cached: it would stand under the new key with the old content.
      if (!sameAsk(ask, source()) || mine < shown) return;
      shown = mine;
      items.value = news;
      loadState.value = "ok";
      writeNewsCache(key, news);
    } catch {
      if (!sameAsk(ask, source()) || mine < shown) return;
      loadState.value = items.value.length > 0 ? "stale" : "failed";
    }
  }

  function start(): void {
    if (timer !== null) return;
    stopWatch = watch(
      // A text, so that a settings record replaced with the same values does not count as a change.
      () => {
        const s = source();
        return JSON.stringify([s.gameId, s.locale, s.region]);
      },
      () => {
        items.value = [];
        loadState.value = "loading";
        void load();
      },
    );
    void load();
    timer = setInterval(() => void load(), reloadPeriodMs());
  }

  function stop(): void {
    if (timer !== null) clearInterval(timer);
    timer = null;
    stopWatch?.();
    stopWatch = null;
  }

  return { items, loadState, load, start, stop };
}
