// The news panel in Chromium against real news servers on 127.0.0.1 over HTTPS: the page keeps its
// built game origins and policy, Chromium resolves each origin's host to its own server and accepts
// the test certificate. Shots of the panel in English and Arabic go to the shot folder.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { DEFAULT_DIRS, DEFAULT_SETTINGS, ORIGINS, openPage, useChromiumArgs, until } from "./harness.mjs";
import { chromiumSwitches, startNewsServer } from "./newsServer.mjs";

const texts = (code) =>
  JSON.parse(readFileSync(new URL(`../../src/locales/${code}.json`, import.meta.url), "utf8"));
const EN = texts("en");
const DE = texts("de");
const AR = texts("ar");

const work = mkdtempSync(join(tmpdir(), "page-news-"));
const certDir = join(work, "cert");

// Each origin's news, by language. The markup entry must show as text.
const MARKUP = `<b>Bold</b> <img src=x onerror="window.__injected=1"> & <script>window.__injected=2</script>`;
const NEWS = {
  site: {
    en: [
      {
        slug: "patch-14",
        title: "Patch 1.4 is out",
        summary: "New quests and fixes.",
        image: "/media/patch.svg",
        at: "2026-12-14T10:00:00Z",
      },
      { slug: "weekend", title: "Weekend event", at: "", date: "2026-12-11T12:00:00Z" },
      { slug: "markup", title: MARKUP, summary: "<i>not italic</i>" },
      { title: "an entry without a slug is left out" },
    ],
    de: [
      { slug: "patch-14", title: "Update 1.4 ist da", summary: "Neue Quests.", at: "2026-12-14T10:00:00Z" },
    ],
    ar: [
      {
        slug: "patch-14",
        title: "صدر التحديث 1.4",
        summary: "مهام جديدة وإصلاحات كثيرة.",
        image: "/media/patch.svg",
        at: "2026-12-14T10:00:00Z",
      },
      {
        slug: "weekend",
        title: "فعالية نهاية الأسبوع",
        summary: "مكافآت مضاعفة من الجمعة إلى الأحد.",
        at: "2026-12-11T12:00:00Z",
      },
    ],
  },
  mirror: { en: [{ slug: "from-mirror", title: "Served by the mirror", image: "/media/patch.svg" }] },
  orvaldeSite: { en: [{ slug: "frontier", title: "Vennmarch: the frontier opens" }] },
  orvaldeMirror: { en: [{ slug: "never", title: "never shown: this origin refuses the page by CORS" }] },
};
const PICTURE =
  '<svg xmlns="http://www.w3.org/2000/svg" width="96" height="72"><rect width="96" height="72" fill="#b45309"/></svg>';

const servers = {};
const serverOptions = {};
before(async () => {
  for (const [role, byLocale] of Object.entries(NEWS)) {
    const root = join(work, role, "root");
    mkdirSync(join(root, "media"), { recursive: true });
    for (const [locale, list] of Object.entries(byLocale))
      writeFileSync(join(root, `${locale}.json`), JSON.stringify({ news: list }));
    writeFileSync(join(root, "media", "patch.svg"), PICTURE);
    // The harness serves the page on http://127.0.0.1 with a port of its own; one origin allows
    // only the launcher's own page origin.
    const allow = role === "orvaldeMirror" ? [] : ["http://127.0.0.1:*"];
    serverOptions[role] = { dir: join(work, role), certDir, root, allow };
    servers[role] = await startNewsServer(serverOptions[role]);
  }
  useChromiumArgs(
    chromiumSwitches(
      Object.fromEntries(Object.keys(NEWS).map((role) => [ORIGINS[role], servers[role].port])),
      certDir,
    ),
  );
});
after(async () => {
  for (const s of Object.values(servers)) await s.stop();
  rmSync(work, { recursive: true, force: true });
});

const settings = (over = {}) => ({ ...structuredClone(DEFAULT_SETTINGS), locale: "en", ...over });
function shellWith(s) {
  return {
    settings_get: () => [s, structuredClone(DEFAULT_DIRS)],
    settings_set: ({ settings: next }) => {
      Object.assign(s, next);
      return null;
    },
  };
}

const items = (app) => app.page.locator('[data-test="news-item"]');
const note = (app) => app.page.locator('[data-test="news-note"]');
const titles = (app) => items(app).locator("p:nth-child(2)").allTextContents();
const trimmed = async (p) => (await p).map((t) => t.trim());

describe("news panel", () => {
  it("shows the site's news, markup as text, opens entries on the site; from the cache once the site is gone", async () => {
    const app = await openPage({ handlers: shellWith(settings()) });
    try {
      await until("three entries", async () => (await items(app).count()) === 3);
      assert.deepEqual(await trimmed(titles(app)), ["Patch 1.4 is out", "Weekend event", MARKUP]);
      assert.ok(servers.site.requests().includes("GET /api/news?locale=en&limit=4"));
      // Markup in the data stays text: no element was made of it, no script ran.
      const markup = items(app).nth(2);
      assert.equal(await markup.locator("b, img, script, i").count(), 0);
      assert.equal(await app.page.evaluate(() => window.__injected), undefined);
      // The picture from the site's path, the date from "date" when "at" is empty.
      assert.equal(
        await items(app).nth(0).locator("img").getAttribute("src"),
        `${ORIGINS.site}/media/patch.svg`,
      );
      await until("picture loaded", () =>
        items(app)
          .nth(0)
          .locator("img")
          .evaluate((img) => img.complete && img.naturalWidth === 96),
      );
      assert.equal((await items(app).nth(1).locator("p").first().textContent()).trim(), "December 11");
      assert.equal(await note(app).count(), 0);
      await app.shot("news-en");

      await items(app).nth(0).click();
      await app.page.getByRole("button", { name: EN.news.all }).click();
      assert.deepEqual(
        app.sent("plugin:opener|open_url").map((c) => c.args),
        [{ url: `${ORIGINS.site}/news/patch-14` }, { url: `${ORIGINS.site}/news` }],
      );
      const cached = JSON.parse(await app.page.evaluate(() => localStorage.getItem("qx-news-en")));
      assert.deepEqual(
        cached.map((i) => i.slug),
        ["patch-14", "weekend", "markup"],
      );

      await servers.site.stop();
      await app.page.reload();
      await until("stale note", async () => (await note(app).textContent())?.trim() === EN.news.stale);
      assert.deepEqual(await trimmed(titles(app)), ["Patch 1.4 is out", "Weekend event", MARKUP]);
      assert.equal(await app.page.locator('[data-test="news-placeholder"]').count(), 0);
      // The picture cannot be fetched either: the entry shows the block of an entry without one.
      await until("picture given up", async () => (await items(app).nth(0).locator("img").count()) === 0);
      await app.shot("news-stale-en");
    } finally {
      await app.close();
      await servers.site.stop();
      servers.site = await startNewsServer({ ...serverOptions.site, port: servers.site.port });
    }
  });

  it("asks again in the language chosen on the first start", async () => {
    const s = settings({ locale: null });
    const app = await openPage({ handlers: shellWith(s) });
    try {
      await until("English news first", async () => (await titles(app)).length === 3);
      await app.page.locator('[data-locale="de"]').click();
      await until(
        "German news",
        async () => JSON.stringify(await trimmed(titles(app))) === JSON.stringify(["Update 1.4 ist da"]),
      );
      assert.deepEqual(servers.site.newsLocales().slice(-2), ["en", "de"]);
      await app.page.getByTestId("welcome-continue").click();
      await app.page.getByRole("dialog").waitFor({ state: "detached" });
      assert.equal(await app.page.getByRole("heading", { name: DE.news.title }).count(), 1);
      await app.page.getByRole("button", { name: DE.news.all }).click();
      assert.deepEqual(app.sent("plugin:opener|open_url").at(-1).args, { url: `${ORIGINS.site}/de/news` });
      assert.ok(await app.page.evaluate(() => localStorage.getItem("qx-news-de")));
    } finally {
      await app.close();
    }
  });

  it("in Arabic lays the panel out right to left", async () => {
    const app = await openPage({ handlers: shellWith(settings({ locale: "ar" })) });
    try {
      await until("Arabic news", async () => (await items(app).count()) === 2);
      assert.equal(servers.site.newsLocales().at(-1), "ar");
      await app.shot("news-ar");
    } finally {
      await app.close();
    }
  });

  it("asks the mirror in the region msk, while pictures and links stay on the site", async () => {
    const app = await openPage({ handlers: shellWith(settings({ region: "msk" })) });
    try {
      await until("mirror news", async () => (await trimmed(titles(app)))[0] === "Served by the mirror");
      assert.ok(servers.mirror.requests().includes("GET /api/news?locale=en&limit=4"));
      assert.equal(await items(app).locator("img").getAttribute("src"), `${ORIGINS.site}/media/patch.svg`);
      await items(app).first().click();
      assert.deepEqual(app.sent("plugin:opener|open_url").at(-1).args, {
        url: `${ORIGINS.site}/news/from-mirror`,
      });
    } finally {
      await app.close();
    }
  });

  it("keeps the second game's news under its own key; an origin that refuses the page's origin fails", async () => {
    const s = settings({ game: "orvalde" });
    const app = await openPage({ handlers: shellWith(s) });
    try {
      await until(
        "Vennmarch news",
        async () => (await trimmed(titles(app)))[0] === "Vennmarch: the frontier opens",
      );
      assert.ok(await app.page.evaluate(() => localStorage.getItem("qx-news-orvalde-en")));
      assert.equal(await app.page.evaluate(() => localStorage.getItem("qx-news-en")), null);
    } finally {
      await app.close();
    }
    const refused = await openPage({ handlers: shellWith(settings({ game: "orvalde", region: "msk" })) });
    try {
      // The request reached the server; the browser refused its reply (no CORS header for this origin).
      await until(
        "offline note",
        async () => (await note(refused).textContent())?.trim() === EN.news.offline,
      );
      assert.ok(servers.orvaldeMirror.requests().some((l) => l.startsWith("GET /api/news?locale=en")));
      assert.equal(await items(refused).count(), 0);
    } finally {
      await refused.close();
    }
  });

  const faults = [
    { name: "a server error, asked twice", rule: { status: 503 }, requests: 2 },
    { name: "not found, asked once", rule: { status: 404 }, requests: 1 },
    { name: "malformed JSON", rule: { body: '{"news": [{"slug": "a", "title": ' }, requests: 1 },
    { name: "a reply without a news list", rule: { body: '{"items": []}' }, requests: 1 },
    {
      name: "a body cut short, asked twice",
      rule: { body: JSON.stringify({ news: NEWS.site.en }), cut: 20 },
      requests: 2,
    },
  ];
  for (const f of faults) {
    it(`shows the offline note without a cache after ${f.name}`, async () => {
      servers.site.faults({ "/api/news": f.rule });
      const before = servers.site.newsLocales().length;
      const app = await openPage({ handlers: shellWith(settings()) });
      try {
        await until("offline note", async () => (await note(app).textContent())?.trim() === EN.news.offline);
        assert.equal(await items(app).count(), 0);
        assert.equal(servers.site.newsLocales().length - before, f.requests);
        assert.equal(await app.page.evaluate(() => localStorage.getItem("qx-news-en")), null);
      } finally {
        await app.close();
        servers.site.faults({});
      }
    });
  }

  // A site may send more than the four asked for: the panel shows every entry it receives, up to
  // a guard of 100 against a hostile size, from the reply and from the cache alike.
  for (const locale of ["en", "ar"]) {
    it(`shows every entry it receives, up to 100 of 10,000, in ${locale}`, async () => {
      const entries = (n) =>
        Array.from({ length: n }, (_, i) => ({
          slug: `entry-${i}`,
          title: `${locale === "ar" ? "خبر" : "Entry"} ${i}`,
          summary: "x".repeat(200),
          date: "2026-12-01",
        }));
      const key = locale === "en" ? "qx-news-en" : "qx-news-ar";
      for (const [sent, shown] of [
        [2, 2],
        [6, 6],
        [10_000, 100],
      ]) {
        const many = entries(sent);
        servers.site.faults({ "/api/news": { body: JSON.stringify({ news: many }) } });
        const app = await openPage({ handlers: shellWith(settings({ locale })) });
        try {
          await until(`${sent} sent: the list`, async () => (await items(app).count()) === shown);
          assert.deepEqual(
            await trimmed(titles(app)),
            many.slice(0, shown).map((n) => n.title),
          );
          await until(
            "the list cached",
            async () => (await app.page.evaluate((k) => localStorage.getItem(k), key)) !== null,
          );
          const cached = await app.page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);
          assert.equal(cached.length, shown, `${sent} sent: cached`);
          // The panel is a column as tall as the main area; its veil ends with the list, which
          // scrolls inside the column once it is longer than the column.
          const box = await app.page.locator('[data-test="news"]').evaluate((el) => {
            const area = el.parentElement.getBoundingClientRect();
            const pad = getComputedStyle(el.parentElement);
            const list = el.querySelector('[data-test="news-list"]');
            return {
              column: el.getBoundingClientRect().height,
              area: area.height - parseFloat(pad.paddingTop) - parseFloat(pad.paddingBottom),
              veil: el.querySelector('[data-test="news-veil"]').getBoundingClientRect().bottom,
              bottom: el.getBoundingClientRect().bottom,
              scrolls: list.scrollHeight > list.clientHeight,
            };
          });
          assert.ok(Math.abs(box.column - box.area) < 1, `${sent} sent: column ${box.column} in ${box.area}`);
          assert.ok(box.veil <= box.bottom + 0.5, `${sent} sent: the veil past the column`);
          if (sent > 6) assert.ok(box.scrolls, `${sent} sent: the list does not scroll`);
          if (sent === 6) await app.shot(`news-six-${locale}`);
        } finally {
          await app.close();
          servers.site.faults({});
        }
      }

      // A cache that holds more (written by another build, or by hand) shows the same guard.
      servers.site.faults({ "/api/news": { status: 503 } });
      const app = await openPage({
        handlers: shellWith(settings({ locale })),
        storage: { [key]: JSON.stringify(entries(150)) },
      });
      try {
        await until("the cached list", async () => (await items(app).count()) === 100);
        await until(
          "the stale note",
          async () => (await note(app).textContent())?.trim() === (locale === "en" ? EN : AR).news.stale,
        );
        assert.equal(await items(app).count(), 100);
      } finally {
        await app.close();
        servers.site.faults({});
      }
    });
  }

  it("shows three placeholders while the first answer is on its way, then an empty list's note", async () => {
    servers.site.faults({ "/api/news": { delay: 3, body: '{"news": []}' } });
    const app = await openPage({ handlers: shellWith(settings()) });
    try {
      await until(
        "placeholders",
        async () => (await app.page.locator('[data-test="news-placeholder"]').count()) === 3,
      );
      await app.shot("news-loading-en");
      await until("empty note", async () => (await note(app).textContent())?.trim() === EN.news.empty);
      assert.equal(await app.page.evaluate(() => localStorage.getItem("qx-news-en")), "[]");
    } finally {
      await app.close();
      servers.site.faults({});
    }
  });
});
