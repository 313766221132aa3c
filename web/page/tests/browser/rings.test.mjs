// The focus ring as a keyboard player sees it: on every kind of control and surface (the amber
// main button, a selected tab, the dark dialog, the title bar at the window's edge, plain buttons
// of our own), focusing a control changes the pixels around it all the way round by at least
// 3:1, nothing of the ring is cut, and it is the page's one ring. Screenshots in English and
// Arabic.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { stillPage } from "./axe.mjs";
import { contrast, pixel, viewportPixels } from "./pixels.mjs";
import { open, openSettings, settingsShell, showTab, tx, until } from "./settingsPage.mjs";

const BAND = 8; // px on either side of a control's edge where its ring may lie

/** The strongest change of colour across each side of a box, at five places along the side:
 * for every place the largest contrast between the two pictures on a line through the edge. */
function ringStrength(before, after, box) {
  const w = before.width;
  const h = before.height;
  const at = (x, y) => [Math.round(x), Math.round(y)];
  const sides = {
    top: (f) => ({ along: at(box.x + f * box.width, box.y), dx: 0, dy: 1 }),
    bottom: (f) => ({ along: at(box.x + f * box.width, box.y + box.height - 1), dx: 0, dy: -1 }),
    left: (f) => ({ along: at(box.x, box.y + f * box.height), dx: 1, dy: 0 }),
    right: (f) => ({ along: at(box.x + box.width - 1, box.y + f * box.height), dx: -1, dy: 0 }),
  };
  const out = {};
  for (const [side, place] of Object.entries(sides)) {
    out[side] = [0.2, 0.35, 0.5, 0.65, 0.8].map((f) => {
      const { along, dx, dy } = place(f);
      let best = 1;
      for (let d = -BAND; d <= BAND; d++) {
        // Outwards for negative d, inwards for positive.
        const x = along[0] + d * dx;
        const y = along[1] + d * dy;
        if (x < 0 || y < 0 || x >= w || y >= h) continue;
        best = Math.max(best, contrast(pixel(before, x, y), pixel(after, x, y)));
      }
      return Math.round(best * 10) / 10;
    });
  }
  return out;
}

async function ringOf(app, locator, what) {
  await locator.scrollIntoViewIfNeeded();
  await app.page.mouse.move(1, 679);
  await locator.evaluate((el) => el.blur());
  await stillPage(app.page);
  const before = await viewportPixels(app.page);
  await app.page.keyboard.press("Shift");
  await locator.focus();
  assert.equal(await locator.evaluate((el) => el.matches(":focus-visible")), true, `${what} focused`);
  await stillPage(app.page);
  const after = await viewportPixels(app.page);
  const box = await locator.boundingBox();
  const style = await locator.evaluate((el) => {
    const s = getComputedStyle(el);
    return { width: s.outlineWidth, style: s.outlineStyle, color: s.outlineColor };
  });
  const centre = [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];
  const inside = contrast(pixel(before, ...centre), pixel(after, ...centre));
  return { strength: ringStrength(before, after, box), style, inside };
}

// The ring of the first control looked at; every other one must be the same.
let pageRing;

/** What is wrong with a control's ring, or nothing. A control drawn as a ring itself (a slider's
 * thumb) reads as the same control a little larger with a ring around it, so it must change
 * inside too (`filled`). */
async function ringFaults(app, locator, what, { filled = false } = {}) {
  const { strength, style, inside } = await ringOf(app, locator, what);
  const faults = [];
  const ring = `${style.width} ${style.style} ${style.color}`;
  pageRing ??= ring;
  if (style.style !== "solid" || ring !== pageRing)
    faults.push(`${what}: not the page's one ring (${ring}, the first control's: ${pageRing})`);
  const weak = Object.entries(strength).filter(([, places]) => places.some((c) => c < 3));
  if (weak.length) faults.push(`${what}: under 3:1 or cut: ${JSON.stringify(Object.fromEntries(weak))}`);
  if (filled && inside < 3) faults.push(`${what}: its inside changes by ${inside.toFixed(1)}:1 only`);
  return faults;
}

async function expectRings(app, rows) {
  const faults = [];
  for (const [what, locator, how] of rows) faults.push(...(await ringFaults(app, locator, what, how)));
  assert.deepEqual(faults, []);
}

for (const locale of ["en", "ar"]) {
  describe(`in ${locale}`, () => {
    it("the main screen: main button, More, picker, title bar, links and news", async () => {
      const shell = settingsShell({ locale });
      const news = [1, 2, 3].map((n) => ({ slug: `n${n}`, title: `News ${n}`, date: "2026-12-01" }));
      const app = await open(shell, { storage: { [`qx-news-${locale}`]: JSON.stringify(news) } });
      await until(
        "install",
        async () =>
          (await app.page.locator('[data-test="main-button"]').getAttribute("data-state")) === "install",
      );
      await app.page.locator('[data-test="news-item"]').first().waitFor();
      const rows = [
        ["the amber main button", app.page.locator('[data-test="main-button"]')],
        ["the More button", app.page.locator('[data-test="more"]')],
        ["the selected game", app.page.locator("[role=tab][aria-selected=true]")],
        ["another game", app.page.locator("[role=tab][aria-selected=false]").first()],
        [
          "minimise at the window's edge",
          app.page.locator(`header button[aria-label="${tx("window.minimize", {}, locale)}"]`),
        ],
        [
          "close at the window's corner",
          app.page.locator(`header button[aria-label="${tx("window.close", {}, locale)}"]`),
        ],
        [
          "the title bar's settings",
          app.page.locator(`header button[aria-label="${tx("settings.title", {}, locale)}"]`),
        ],
        ["the site link", app.page.getByRole("button", { name: tx("links.site", {}, locale) })],
        ["all news", app.page.locator('[data-test="news-all"]')],
        ["a news entry", app.page.locator('[data-test="news-item"]').first()],
      ];
      await expectRings(app, rows);
      await app.page.keyboard.press("Shift");
      await app.page.locator('[data-test="main-button"]').focus();
      await stillPage(app.page);
      await app.shot(`rings-main-button-${locale}`);
      await app.page.locator(`header button[aria-label="${tx("window.minimize", {}, locale)}"]`).focus();
      await stillPage(app.page);
      await app.shot(`rings-minimise-${locale}`);
    });

    it("the dialogs: tabs, close, fields, switches, sliders and the Install button", async () => {
      const app = await open(settingsShell({ locale, game: "orvalde" }));
      await until(
        "install",
        async () =>
          (await app.page.locator('[data-test="main-button"]').getAttribute("data-state")) === "install",
      );
      await app.page.locator('[data-test="main-button"]').click();
      const install = app.page.getByRole("dialog");
      await install.waitFor();
      await expectRings(app, [
        ["Install", install.locator('[data-test="install-start"]')],
        ["Browse", install.getByRole("button", { name: tx("settings.browse", {}, locale) })],
        ["the dialog's close button", install.locator("[data-slot=close]")],
      ]);
      await app.shot(`rings-install-${locale}`);
      await app.page.keyboard.press("Escape");
      await until("closed", async () => (await app.page.getByRole("dialog").count()) === 0);

      const dialog = await openSettings(app, locale);
      await expectRings(app, [
        ["the selected tab", dialog.locator("[role=tab][aria-selected=true]")],
        ["a select", dialog.locator("[data-field=region]")],
        ["a switch", dialog.locator("[data-field=hideOnPlay]")],
      ]);
      await showTab(dialog, "settings.tabSound", locale);
      await dialog.locator("[data-field=music] [role=slider]").waitFor();
      await expectRings(app, [
        ["a slider", dialog.locator("[data-field=music] [role=slider]"), { filled: true }],
        ["the defaults button", dialog.locator("[data-action=defaults]")],
      ]);
      await app.shot(`rings-settings-${locale}`);
    });
  });
}
