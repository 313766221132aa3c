// Small text over the pictures as a player reads it: the news panel's texts (its link to all news,
// each entry's date, title and teaser, the note under the list) stand at 4.5:1 or more against
// what lies behind them, on every picture of every game, where the backdrop's veil is thinnest.
// The text's own colour is the page's; what is behind it is measured in a screenshot with the
// text taken away. In English and Arabic.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { stillPage } from "./axe.mjs";
import { contrast, luminance, pixel, viewportPixels } from "./pixels.mjs";
import { open, settingsShell, until } from "./settingsPage.mjs";

const SHOTS = { glimmerdale: 3, orvalde: 1 };
const SLIDE_MS = 12_000;

const TEXTS = [
  ["all news", '[data-test="news-all"]'],
  ["a date", '[data-test="news-item"] [data-test="news-date"]'],
  ["a title", '[data-test="news-item"] [data-test="news-title"]'],
  ["a teaser", '[data-test="news-item"] [data-test="news-summary"]'],
  ["the stale note", '[data-test="news-note"]'],
];

/** The colour each matching element's text is drawn in, as sRGB bytes with its alpha. */
function textColours(app, css) {
  return app.page.locator(css).evaluateAll((els) => {
    const ctx = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
    return els.map((el) => {
      let colour = getComputedStyle(el).color;
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = colour;
      ctx.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
      let alpha = a / 255;
      for (let e = el; e; e = e.parentElement) alpha *= Number(getComputedStyle(e).opacity);
      const box = el.getBoundingClientRect();
      return { rgb: [r, g, b], alpha, box: { x: box.x, y: box.y, w: box.width, h: box.height } };
    });
  });
}

/** The lightest of what lies behind a box, leaving out its lightest twentieth as noise. */
function behind(image, box) {
  const lums = [];
  for (let y = Math.ceil(box.y); y < Math.floor(box.y + box.h); y++)
    for (let x = Math.ceil(box.x); x < Math.floor(box.x + box.w); x++) {
      const p = pixel(image, x, y);
      lums.push([luminance(p), p]);
    }
  lums.sort((a, b) => a[0] - b[0]);
  return lums[Math.floor(lums.length * 0.95)]?.[1];
}

/** Waits for a picture of the slideshow to be on screen whole: named as the one shown, and the
 * backdrop's drawing no longer changing (its fade over). */
async function shown(app, shot) {
  await until(
    `picture ${shot + 1} named`,
    () =>
      app.page
        .locator(".backdrop")
        .evaluate((el, n) => el.dataset.shown === el.dataset.shots.split(" ")[n], shot),
    SLIDE_MS + 8_000,
  );
  const sample = () =>
    app.page.locator(".backdrop canvas").evaluate((c) => {
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let sum = 0;
      for (let i = 0; i < d.length; i += 4099) sum += d[i];
      return sum;
    });
  let last = -1;
  await until("the picture drawn whole", async () => {
    const now = await sample();
    const still = now === last && now > 0;
    last = now;
    if (!still) await new Promise((r) => setTimeout(r, 250));
    return still;
  });
}

async function weakTexts(app, what) {
  await stillPage(app.page);
  const colours = {};
  for (const [name, css] of TEXTS) colours[name] = await textColours(app, css);
  // The same screen without its texts: what the player reads them against.
  const hide = await app.page.addStyleTag({
    content: '[data-test="news"] * { color: transparent !important; }',
  });
  const image = await viewportPixels(app.page);
  await hide.evaluate((el) => el.remove());
  const weak = [];
  for (const [name, list] of Object.entries(colours))
    for (const { rgb, alpha, box } of list) {
      const bg = behind(image, box);
      if (!bg) continue;
      const shown = rgb.map((c, i) => c * alpha + bg[i] * (1 - alpha));
      const ratio = contrast(shown, bg);
      if (ratio < 4.5) weak.push(`${what}: ${name} at ${ratio.toFixed(1)}:1`);
    }
  return weak;
}

for (const locale of ["en", "ar"]) {
  describe(`in ${locale}`, () => {
    for (const [game, shots] of Object.entries(SHOTS)) {
      it(`the news panel's small texts on each of ${game}'s pictures`, async () => {
        const news = [1, 2].map((n) => ({
          slug: `n${n}`,
          title: `News ${n}`,
          summary: "New quests, new bosses and fixes.",
          date: "2026-12-01",
        }));
        const key = game === "glimmerdale" ? `qx-news-${locale}` : `qx-news-${game}-${locale}`;
        const app = await open(settingsShell({ locale, game }), {
          storage: { [key]: JSON.stringify(news) },
        });
        // The cached list and, with no site to answer, the stale note under it.
        await app.page.locator('[data-test="news-note"]').waitFor();
        const weak = [];
        for (let shot = 0; shot < shots; shot++) {
          await shown(app, shot);
          weak.push(...(await weakTexts(app, `picture ${shot + 1}`)));
          await app.shot(`contrast-${game}-${shot + 1}-${locale}`);
        }
        assert.deepEqual(weak, []);
      });
    }
  });
}
