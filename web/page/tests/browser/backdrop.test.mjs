// The backdrop on Playwright's fake clock: what it draws (each picture cover-cropped at 105 %
// under the two veils, the start veil on the reading side), the slideshow's 12 s and its 2 s
// fade in equal steps on the stylesheet's curve, and the stand-still while the window is unseen.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { DEFAULT_DIRS, DEFAULT_SETTINGS, openPage, until } from "./harness.mjs";
import { choose, closeSettings, openSettings } from "./settingsPage.mjs";

const SLIDE_MS = 12_000;
const FADE_MS = 2000;
const STEPS = 12;
const GLIMMERDALE = [
  "/bg/glimmerdale-meadows.webp",
  "/bg/glimmerdale-harbour.webp",
  "/bg/glimmerdale-ridge.webp",
];

// cubic-bezier(0.4, 0, 0.2, 1), the stylesheet's ease-in-out, at progress x.
function ease(x) {
  const at = (u, p1, p2) => 3 * u * (1 - u) * (1 - u) * p1 + 3 * u * u * (1 - u) * p2 + u * u * u;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 40; i++) {
    const u = (lo + hi) / 2;
    if (at(u, 0.4, 0.2) < x) lo = u;
    else hi = u;
  }
  return at((lo + hi) / 2, 0, 1);
}

// Where the canvas is read: a grid over the whole window, edges included.
const GRID = [0.01, 0.25, 0.5, 0.75, 0.99].flatMap((fx) => [0.01, 0.3, 0.6, 0.97].map((fy) => [fx, fy]));

/** The backdrop canvas's colour at each point of GRID, as [r, g, b]. */
function canvasAt(app) {
  return app.page.evaluate((grid) => {
    const c = document.querySelector(".backdrop canvas");
    const ctx = c.getContext("2d");
    return grid.map(([fx, fy]) => [
      ...ctx.getImageData(Math.floor(fx * c.width), Math.floor(fy * c.height), 1, 1).data.slice(0, 3),
    ]);
  }, GRID);
}

/** What the backdrop must show of `src` at each point of GRID: the picture enlarged to 105 % of
 * the cover size and centred, under the bottom veil and then the start veil, both in the page's
 * background tone rgb(12 10 9). */
function expectedAt(app, src, rtl) {
  return app.page.evaluate(
    async ([grid, src, rtl]) => {
      const c = document.querySelector(".backdrop canvas");
      const { width: w, height: h } = c;
      const img = new Image();
      img.src = src;
      await img.decode();
      const ref = document.createElement("canvas");
      ref.width = w;
      ref.height = h;
      const ctx = ref.getContext("2d");
      const fit = Math.max(w / img.naturalWidth, h / img.naturalHeight) * 1.05;
      const [iw, ih] = [img.naturalWidth * fit, img.naturalHeight * fit];
      ctx.imageSmoothingQuality = "high";
      ctx.drawImage(img, (w - iw) / 2, (h - ih) / 2, iw, ih);
      // A veil's opacity at position p (0 at its start, 1 at its end) through stops at 0, 0.5, 1.
      const veil = (stops, p) =>
        p < 0.5 ? stops[0] + (stops[1] - stops[0]) * 2 * p : stops[1] + (stops[2] - stops[1]) * 2 * (p - 0.5);
      const tone = [12, 10, 9];
      return grid.map(([fx, fy]) => {
        const x = Math.floor(fx * w);
        const y = Math.floor(fy * h);
        const bottom = veil([1, 0.55, 0.3], (h - (y + 0.5)) / h);
        const along = (x + 0.5) / w;
        const start = veil([0.85, 0.25, 0], rtl ? 1 - along : along);
        const picture = ctx.getImageData(x, y, 1, 1).data;
        return tone.map((t, i) => {
          const under = picture[i] * (1 - bottom) + t * bottom;
          return under * (1 - start) + t * start;
        });
      });
    },
    [GRID, src, rtl],
  );
}

function assertNear(seen, wanted, tolerance, what) {
  seen.forEach((rgb, i) =>
    rgb.forEach((v, ch) =>
      assert.ok(
        Math.abs(v - wanted[i][ch]) <= tolerance,
        `${what}: point ${GRID[i]} channel ${ch} is ${v}, wanted ${wanted[i][ch].toFixed(1)}`,
      ),
    ),
  );
}

const shown = (app) => app.page.locator(".backdrop").evaluate((e) => e.dataset.shown);
const turning = (app) => app.page.locator(".backdrop").evaluate((e) => e.dataset.turning);

// The progress at which the curve reaches `opacity`.
function easeInverse(opacity) {
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 40; i++) {
    const x = (lo + hi) / 2;
    if (ease(x) < opacity) lo = x;
    else hi = x;
  }
  return (lo + hi) / 2;
}

async function openBackdrop(locale) {
  const app = await openPage({
    clock: true,
    handlers: { settings_get: () => [{ ...DEFAULT_SETTINGS, locale }, DEFAULT_DIRS] },
  });
  await firstPicture(app);
  // From here on the page's time moves only when the test moves it. The page's time runs on
  // while the target is worked out, which takes long on a busy machine: a target already past
  // is tried again further ahead.
  for (let ahead = 10; ; ahead *= 4) {
    const target = (await app.page.evaluate(() => Date.now())) + ahead;
    try {
      await app.page.clock.pauseAt(target);
      return app;
    } catch (e) {
      if (!String(e).includes("to the past") || ahead > 10_000) throw e;
    }
  }
}

async function firstPicture(app) {
  await until("the first picture painted", async () => {
    if ((await shown(app)) !== GLIMMERDALE[0]) return false;
    return app.page.locator(".backdrop canvas").evaluate((c) => {
      if (c.width !== c.clientWidth || c.height !== c.clientHeight) return false;
      return c.getContext("2d").getImageData(c.width - 1, 0, 1, 1).data[3] === 255;
    });
  });
}

/** A new backdrop made while the page's time stands still (the game picked away and back), so
 * that its slideshow's ticks come at known times; gives the page's time it was made at. */
async function freshBackdrop(app) {
  for (const game of ["orvalde", "glimmerdale"]) {
    await app.page.locator(`[data-game="${game}"]`).click();
    await until(
      `${game} picked`,
      async () => (await app.page.locator(`[data-game="${game}"]`).getAttribute("aria-selected")) === "true",
    );
  }
  await firstPicture(app);
  // Every picture drawn onto the backdrop's canvas from now on, with the page's time and the
  // opacity it was drawn at; the draws of one paint share their time.
  return app.page.evaluate(() => {
    const proto = CanvasRenderingContext2D.prototype;
    const draw = proto.drawImage;
    const backdrop = document.querySelector(".backdrop canvas");
    window.__paints = [];
    proto.drawImage = function (...args) {
      if (this.canvas === backdrop) window.__paints.push({ at: performance.now(), alpha: this.globalAlpha });
      return draw.apply(this, args);
    };
    return performance.now();
  });
}

const paints = (app) => app.page.evaluate(() => window.__paints);

/** Moves the page's time on by `ms` and waits for the picture then due (decoded off the clock). */
async function runToNextPicture(app, ms) {
  const from = await shown(app);
  await app.page.clock.runFor(ms);
  await until("the next picture", async () => (await shown(app)) !== from, 5000);
  return shown(app);
}

for (const locale of ["en", "ar"]) {
  describe(`backdrop in ${locale}`, () => {
    let app;
    before(async () => {
      app = await openBackdrop(locale);
    });
    after(() => app?.close());

    it("shows the picture cover-cropped at 105 % under both veils, the start veil on the reading side", async () => {
      assertNear(
        await canvasAt(app),
        await expectedAt(app, GLIMMERDALE[0], locale === "ar"),
        3,
        GLIMMERDALE[0],
      );
    });

    if (locale === "en")
      it("draws the veils again on the other side when the language turns right to left", async () => {
        // The dialog's own timers and frames need the time to run.
        await app.page.clock.resume();
        const dialog = await openSettings(app);
        await choose(app, dialog, "language", "العربية");
        await until(
          "the page right to left",
          async () => (await app.page.getAttribute("html", "dir")) === "rtl",
        );
        await closeSettings(app);
        // The slideshow may have moved on meanwhile: whichever picture it shows, once no fade is under way.
        await until(
          "the veils drawn from the right",
          async () => {
            try {
              assertNear(
                await canvasAt(app),
                await expectedAt(app, await shown(app), true),
                3,
                "right to left",
              );
              return true;
            } catch {
              return false;
            }
          },
          20_000,
        );
      });
  });
}

describe("backdrop slideshow", () => {
  let app;
  before(async () => {
    app = await openBackdrop("en");
  });
  after(() => app?.close());

  it("fades every 12 s to the next picture in twelve equal steps on the curve, then starts over", async () => {
    const made = await freshBackdrop(app);
    const first = await canvasAt(app);
    const order = [await shown(app)];
    // Each step of the first fade as the canvas shows it, beside the opacity painted last.
    const mixes = [];
    const STEP = 20;
    let t = 0;
    const advance = async (ms) => {
      await app.page.clock.runFor(ms);
      t += ms;
    };
    for (let k = 1; k <= 3; k++) {
      await advance(k * SLIDE_MS - t);
      // At a tick the next picture is decoded off the clock: the time stands still meanwhile.
      await until("the next picture", async () => (await shown(app)) !== order.at(-1), 5000);
      order.push(await shown(app));
      for (let f = 0; f <= FADE_MS; f += STEP) {
        await advance(STEP);
        if (k > 1) continue;
        const all = await paints(app);
        if (all.length > 2 * mixes.length) mixes.push({ alpha: all.at(-1).alpha, at: await canvasAt(app) });
      }
    }
    assert.deepEqual(order, [...GLIMMERDALE, GLIMMERDALE[0]]);

    // The paints, one per moment; a paint's opacity is that of its last draw.
    const steps = [];
    for (const p of await paints(app)) {
      if (steps.at(-1)?.at === p.at) steps.at(-1).alpha = p.alpha;
      else steps.push({ ...p });
    }
    const fades = [];
    for (const s of steps) {
      if (!fades.length || s.at - fades.at(-1).at(-1).at > FADE_MS) fades.push([]);
      fades.at(-1).push(s);
    }
    assert.equal(fades.length, 3);
    fades.forEach((fade, i) => {
      assert.deepEqual(
        fade.map((s) => Math.round(s.alpha * STEPS * 1000) / 1000),
        [...Array(STEPS).keys()].map((k) => k + 1),
        "twelve equal steps, each once",
      );
      // The fades begin 12 s apart, and step k is painted when the curve is nearer to it than to
      // its neighbours.
      const start = made + (i + 1) * SLIDE_MS;
      fade.forEach((s, k) =>
        assert.ok(
          Math.abs(s.at - start - FADE_MS * easeInverse((k + 0.5) / STEPS)) <= 2,
          `fade ${i + 1}: step ${k + 1} at ${s.at - start} ms`,
        ),
      );
    });
    // Two pictures drawn for each step between, one for the last: at the display's rate a fade
    // would have drawn a hundred frames or more.
    assert.equal((await paints(app)).length, 3 * (2 * (STEPS - 1) + 1));

    // What the canvas showed at each step: the two pictures mixed at the step's opacity.
    assert.equal(mixes.length, STEPS);
    const second = mixes.at(-1).at;
    let [bi, bc] = [0, 0];
    second.forEach((rgb, i) =>
      rgb.forEach((v, c) => {
        if (Math.abs(v - first[i][c]) > Math.abs(second[bi][bc] - first[bi][bc])) [bi, bc] = [i, c];
      }),
    );
    const span = second[bi][bc] - first[bi][bc];
    assert.ok(Math.abs(span) >= 40, `the pictures differ too little to see the fade (${span})`);
    for (const { alpha, at } of mixes)
      assert.ok(
        Math.abs((at[bi][bc] - first[bi][bc]) / span - alpha) < 0.03,
        `the canvas at opacity ${alpha}`,
      );
  });

  it("stands still while the window is covered or hidden and takes its 12 s again when seen", async () => {
    await app.page.evaluate(() => {
      // Headless Chromium never hides a page; the page follows the document's standard signal.
      window.__hide = (hidden) => {
        Object.defineProperty(document, "visibilityState", {
          configurable: true,
          get: () => (hidden ? "hidden" : "visible"),
        });
        document.dispatchEvent(new Event("visibilitychange"));
      };
    });
    const ways = {
      covered: [() => app.emit("window://covered", true), () => app.emit("window://covered", false)],
      hidden: [
        () => app.page.evaluate(() => window.__hide(true)),
        () => app.page.evaluate(() => window.__hide(false)),
      ],
    };
    for (const [how, [leave, come]] of Object.entries(ways)) {
      const picture = await shown(app);
      const painted = (await paints(app)).length;
      await leave();
      await until(`${how}: the slideshow stopped`, async () => (await turning(app)) === "false");
      await app.page.clock.runFor(3 * SLIDE_MS);
      assert.equal(await shown(app), picture, how);
      assert.equal((await paints(app)).length, painted, `${how}: nothing painted`);
      await come();
      await until(`${how}: the slideshow turning`, async () => (await turning(app)) === "true");
      await app.page.clock.runFor(SLIDE_MS - 100);
      assert.equal(await shown(app), picture, how);
      assert.notEqual(await runToNextPicture(app, 100), picture, how);
      await app.page.clock.runFor(FADE_MS);
    }
  });

  it("ends a fade under way on its picture when the window is covered", async () => {
    await freshBackdrop(app);
    await runToNextPicture(app, SLIDE_MS);
    await app.page.clock.runFor(FADE_MS / 2);
    const mid = await canvasAt(app);
    const painted = (await paints(app)).length;
    await app.emit("window://covered", true);
    await until("the slideshow stopped", async () => (await turning(app)) === "false");
    // One paint more: the new picture alone, at full opacity.
    const last = (await paints(app)).slice(painted);
    assert.deepEqual(
      last.map((p) => p.alpha),
      [1],
    );
    const ended = await canvasAt(app);
    assert.notDeepEqual(ended, mid);
    // The fade's remaining steps never come, nor do they after the window is seen again.
    await app.page.clock.runFor(FADE_MS);
    await app.emit("window://covered", false);
    await until("the slideshow turning", async () => (await turning(app)) === "true");
    await app.page.clock.runFor(FADE_MS);
    assert.equal((await paints(app)).length, painted + 1);
    assert.deepEqual(await canvasAt(app), ended);
  });
});
