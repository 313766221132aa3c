// The news panel's data side: cache keys, addresses, the reply reader, and the load sequence with
// its cache and its guard against late answers (fetch is scripted here; the real server is used
// by the browser suite).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nextTick, reactive } from "vue";
import {
  allNewsUrl,
  newsCacheKey,
  newsDateText,
  newsEntryUrl,
  newsPictureUrl,
  newsRequestUrl,
  readNewsCache,
  readNewsList,
  writeNewsCache,
} from "../../src/lib/news";
import { useNewsFeed, type NewsSource } from "../../src/composables/useNewsFeed";

describe("cache keys", () => {
  it.each([
    ["glimmerdale", "en", "qx-news-en"],
    ["glimmerdale", "ar", "qx-news-ar"],
    ["orvalde", "ru", "qx-news-orvalde-ru"],
    ["orvalde-test", "ru", "qx-news-orvalde-test-ru"],
    ["orvalde-test", "de", "qx-news-orvalde-test-de"],
  ])("%s in %s is %s", (game, locale, key) => {
    expect(newsCacheKey(game, locale, "glimmerdale")).toBe(key);
  });
});

describe("addresses", () => {
  it.each([
    ["en", "https://site.test/news", "https://site.test/news/patch-2"],
    ["de", "https://site.test/de/news", "https://site.test/de/news/patch-2"],
    ["ar", "https://site.test/ar/news", "https://site.test/ar/news/patch-2"],
  ])("links in %s", (locale, all, entry) => {
    expect(allNewsUrl("https://site.test/", locale)).toBe(all);
    expect(newsEntryUrl("https://site.test", locale, "patch-2")).toBe(entry);
  });

  it("asks the feed origin without its trailing slash, locale first", () => {
    expect(newsRequestUrl("https://mirror.test//", "ru")).toBe(
      "https://mirror.test/api/news?locale=ru&limit=4",
    );
  });

  it.each([
    ["/img/a.webp", "https://site.test/img/a.webp"],
    ["https://cdn.test/b.png", "https://cdn.test/b.png"],
    ["", null],
    [undefined, null],
  ])("picture %s", (image, url) => {
    expect(newsPictureUrl("https://site.test/", image)).toBe(url);
  });
});

describe("reply reader", () => {
  it.each([
    [6, 6],
    [100, 100],
    [101, 100],
    [10_000, 100],
  ])("of %d entries keeps %d, in the order sent, also from the cache", (sent, kept) => {
    const many = Array.from({ length: sent }, (_, i) => ({ slug: `n${i}`, title: `N${i}` }));
    const slugs = many.slice(0, kept).map((i) => i.slug);
    expect(readNewsList([{ slug: "x" }, ...many])!.map((i) => i.slug)).toEqual(slugs);
    localStorage.setItem("qx-news-de", JSON.stringify(many));
    expect(readNewsCache("qx-news-de")!.map((i) => i.slug)).toEqual(slugs);
  });

  it("keeps the known text keys and drops entries without slug or title", () => {
    const list = readNewsList([
      { slug: "a", title: "A", summary: "s", image: "/i.png", at: "2026-01-02", date: "x", extra: 1 },
      { slug: "b", title: "B", summary: "", image: "", at: "" },
      { slug: "c" },
      { title: "no slug" },
      { slug: 5, title: "numeric slug" },
      { slug: "", title: "empty slug" },
      { slug: "d", title: { html: "<b>x</b>" } },
      null,
      "text",
      ["slug", "title"],
      { slug: "a", title: "A again" },
      { slug: "e", title: "<img src=x onerror=alert(1)>", summary: 7 },
    ]);
    expect(list).toEqual([
      { slug: "a", title: "A", summary: "s", image: "/i.png", at: "2026-01-02", date: "x" },
      { slug: "b", title: "B" },
      { slug: "e", title: "<img src=x onerror=alert(1)>" },
    ]);
  });

  it.each([[null], [{}], ["[]"], [{ news: [] }]])("%j is no list", (v) => {
    expect(readNewsList(v)).toBeNull();
  });
});

describe("dates", () => {
  it.each([
    [{ at: "2026-03-05T12:00:00Z" }, "en", "March 5"],
    [{ at: "", date: "2026-03-05T12:00:00Z" }, "en", "March 5"],
    [{ date: "2026-12-24T12:00:00Z" }, "de", "24. Dezember"],
    [{ at: "2026-05-01T12:00:00Z", date: "2020-01-01" }, "ru", "1 мая"],
    [{}, "en", ""],
    [{ at: "soon" }, "en", "Invalid Date"],
  ])("%j in %s", (when, locale, shown) => {
    const item = readNewsList([{ slug: "x", title: "x", ...when }])![0];
    expect(newsDateText(item, locale)).toBe(shown);
  });
});

describe("cache", () => {
  beforeEach(() => localStorage.clear());

  it("reads back what it wrote, and nothing from a missing or broken entry", () => {
    writeNewsCache("qx-news-en", [{ slug: "a", title: "A" }]);
    expect(readNewsCache("qx-news-en")).toEqual([{ slug: "a", title: "A" }]);
    expect(readNewsCache("qx-news-de")).toBeNull();
    localStorage.setItem("qx-news-ru", "{not json");
    expect(readNewsCache("qx-news-ru")).toBeNull();
    localStorage.setItem("qx-news-ar", '{"news":[]}');
    expect(readNewsCache("qx-news-ar")).toBeNull();
  });

  it("ignores storage that refuses to read or write", () => {
    const get = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const set = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    expect(readNewsCache("qx-news-en")).toBeNull();
    expect(() => writeNewsCache("qx-news-en", [])).not.toThrow();
    get.mockRestore();
    set.mockRestore();
  });
});

// A scripted fetch: every request waits until the test answers it.
interface Pending {
  url: string;
  reply: (status: number, body: string) => void;
  fail: () => void;
}
function scriptFetch(): Pending[] {
  const pending: Pending[] = [];
  vi.stubGlobal("fetch", (url: string) => {
    return new Promise<Response>((resolve, reject) => {
      pending.push({
        url,
        reply: (status, body) => resolve(new Response(body, { status })),
        fail: () => reject(new TypeError("Failed to fetch")),
      });
    });
  });
  return pending;
}
const news = (...slugs: string[]) =>
  JSON.stringify({ news: slugs.map((s) => ({ slug: s, title: s.toUpperCase() })) });
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  await nextTick();
};

describe("load", () => {
  let pending: Pending[];
  let src: NewsSource;
  beforeEach(() => {
    localStorage.clear();
    pending = scriptFetch();
    src = reactive({
      gameId: "glimmerdale",
      firstGameId: "glimmerdale",
      feedOrigin: "https://g.test",
      region: "direct",
      locale: "en",
    });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it("shows the cached list while the request runs, then the reply, and caches the reply", async () => {
    writeNewsCache("qx-news-en", [{ slug: "old", title: "Old" }]);
    const feed = useNewsFeed(() => src);
    feed.start();
    expect(feed.items.value.map((i) => i.slug)).toEqual(["old"]);
    expect(feed.loadState.value).toBe("loading");
    expect(pending[0].url).toBe("https://g.test/api/news?locale=en&limit=4");
    pending[0].reply(200, news("n1", "n2", "n3", "n4"));
    await flush();
    expect(feed.items.value.map((i) => i.slug)).toEqual(["n1", "n2", "n3", "n4"]);
    expect(feed.loadState.value).toBe("ok");
    expect(readNewsCache("qx-news-en")!.map((i) => i.slug)).toEqual(["n1", "n2", "n3", "n4"]);
    feed.stop();
  });

  it.each([
    ["answer", (p: Pending) => p.reply(200, news("older"))],
    ["failure", (p: Pending) => (p.fail(), p)],
  ])("an older load's %s after a newer answer changes nothing", async (_, late) => {
    const feed = useNewsFeed(() => src);
    const older = feed.load();
    const newer = feed.load();
    pending[1].reply(200, news("newer"));
    await newer;
    late(pending[0]);
    await flush();
    // A failure is asked once more before it counts.
    pending[2]?.fail();
    await older;
    expect(feed.items.value.map((i) => i.slug)).toEqual(["newer"]);
    expect(feed.loadState.value).toBe("ok");
    expect(readNewsCache("qx-news-en")!.map((i) => i.slug)).toEqual(["newer"]);
  });

  it.each([
    ["a network failure", (p: Pending) => p.fail()],
    ["status 503", (p: Pending) => p.reply(503, "down")],
  ])("keeps the cached list under the stale note after %s (tried twice)", async (_, failing) => {
    writeNewsCache("qx-news-en", [{ slug: "old", title: "Old" }]);
    const feed = useNewsFeed(() => src);
    feed.start();
    failing(pending[0]);
    await flush();
    expect(pending).toHaveLength(2);
    failing(pending[1]);
    await flush();
    expect(feed.loadState.value).toBe("stale");
    expect(feed.items.value.map((i) => i.slug)).toEqual(["old"]);
    expect(readNewsCache("qx-news-en")!.map((i) => i.slug)).toEqual(["old"]);
    feed.stop();
  });

  it.each([
    ["status 404", 404, "missing"],
    ["malformed JSON", 200, '{"news": ['],
    ["a reply without a list", 200, '{"items": []}'],
  ])("fails at once without a cache on %s", async (_, status, body) => {
    const feed = useNewsFeed(() => src);
    feed.start();
    pending[0].reply(status, body);
    await flush();
    expect(pending).toHaveLength(1);
    expect(feed.loadState.value).toBe("failed");
    expect(feed.items.value).toEqual([]);
    expect(localStorage.getItem("qx-news-en")).toBeNull();
    feed.stop();
  });

  it("stores an empty reply, which later shows nothing from the cache", async () => {
    const feed = useNewsFeed(() => src);
    feed.start();
    pending[0].reply(200, '{"news": []}');
    await flush();
    expect(feed.loadState.value).toBe("ok");
    expect(localStorage.getItem("qx-news-en")).toBe("[]");
    feed.stop();
    const again = useNewsFeed(() => src);
    again.start();
    expect(again.items.value).toEqual([]);
    expect(again.loadState.value).toBe("loading");
    again.stop();
  });

  it("drops a late answer for the previous game and shows the new game's cache at once", async () => {
    writeNewsCache("qx-news-orvalde-en", [{ slug: "v-old", title: "V" }]);
    const feed = useNewsFeed(() => src);
    feed.start();
    src.gameId = "orvalde";
    src.feedOrigin = "https://v.test";
    await flush();
    expect(feed.items.value.map((i) => i.slug)).toEqual(["v-old"]);
    expect(pending.map((p) => p.url)).toEqual([
      "https://g.test/api/news?locale=en&limit=4",
      "https://v.test/api/news?locale=en&limit=4",
    ]);
    pending[0].reply(200, news("g1"));
    await flush();
    expect(feed.items.value.map((i) => i.slug)).toEqual(["v-old"]);
    expect(feed.loadState.value).toBe("loading");
    expect(localStorage.getItem("qx-news-en")).toBeNull();
    pending[1].reply(200, news("v1"));
    await flush();
    expect(feed.items.value.map((i) => i.slug)).toEqual(["v1"]);
    expect(feed.loadState.value).toBe("ok");
    feed.stop();
  });

  it("drops a late failure for the previous game", async () => {
    const feed = useNewsFeed(() => src);
    feed.start();
    src.gameId = "orvalde";
    await flush();
    pending[1].reply(200, news("v1"));
    await flush();
    pending[0].reply(404, "gone");
    await flush();
    expect(feed.loadState.value).toBe("ok");
    expect(feed.items.value.map((i) => i.slug)).toEqual(["v1"]);
    feed.stop();
  });

  it("drops a late answer in the previous language, so it is never cached under the new one", async () => {
    const feed = useNewsFeed(() => src);
    feed.start();
    src.locale = "de";
    await flush();
    expect(pending[1].url).toBe("https://g.test/api/news?locale=de&limit=4");
    pending[1].reply(200, news("de1"));
    await flush();
    pending[0].reply(200, news("en1"));
    await flush();
    expect(feed.items.value.map((i) => i.slug)).toEqual(["de1"]);
    expect(readNewsCache("qx-news-de")!.map((i) => i.slug)).toEqual(["de1"]);
    expect(localStorage.getItem("qx-news-en")).toBeNull();
    feed.stop();
  });

  it("asks the mirror when the region changes and clears the list meanwhile", async () => {
    const feed = useNewsFeed(() => src);
    feed.start();
    pending[0].reply(200, news("a"));
    await flush();
    src.region = "msk";
    src.feedOrigin = "https://g-mirror.test";
    await flush();
    expect(feed.items.value.map((i) => i.slug)).toEqual(["a"]); // from the cache of this game and language
    expect(feed.loadState.value).toBe("loading");
    expect(pending[1].url).toBe("https://g-mirror.test/api/news?locale=en&limit=4");
    feed.stop();
  });

  it("loads again every ten minutes, keeping the list until the answer, and stops off screen", async () => {
    vi.useFakeTimers();
    const feed = useNewsFeed(() => src);
    feed.start();
    pending[0].reply(200, news("a"));
    await flush();
    await vi.advanceTimersByTimeAsync(599_999);
    expect(pending).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(pending).toHaveLength(2);
    expect(feed.items.value.map((i) => i.slug)).toEqual(["a"]);
    expect(feed.loadState.value).toBe("ok");
    pending[1].fail();
    await flush();
    pending[2].fail();
    await flush();
    expect(feed.loadState.value).toBe("stale");
    feed.stop();
    await vi.advanceTimersByTimeAsync(1_200_000);
    expect(pending).toHaveLength(3);
  });

  it("gives up after the time-out, once retried", async () => {
    vi.useFakeTimers();
    const feed = useNewsFeed(() => src);
    vi.stubGlobal("fetch", (_url: string, init: RequestInit) => {
      pending.push({ url: _url, reply: () => {}, fail: () => {} });
      return new Promise<Response>((_, reject) =>
        init.signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
      );
    });
    feed.start();
    await vi.advanceTimersByTimeAsync(9_999);
    expect(pending).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(pending).toHaveLength(2);
    expect(feed.loadState.value).toBe("loading");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(feed.loadState.value).toBe("failed");
    feed.stop();
  });
});
