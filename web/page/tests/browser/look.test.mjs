// What a player sees beyond the flows: every icon drawn, Arabic kept joined and mirrored where
// it points, one digit system on the rate line, the Linux drivers, the title bar's tooltip and
// how locked choices look. Screenshots in English and Arabic.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { stillPage } from "./axe.mjs";
import {
  ORVALDE_DEFAULT,
  closeSettings,
  open,
  openSettings,
  optionTexts,
  settingsShell,
  showTab,
  textOf,
  tx,
  until,
} from "./settingsPage.mjs";

const mainButton = (app) => app.page.locator('[data-test="main-button"]');
const frames = (app) =>
  app.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function waitState(app, state) {
  await until(
    `main button ${state}`,
    async () => (await mainButton(app).getAttribute("data-state")) === state,
  );
}

/** The toast with this title, once it is on screen. */
async function toastTitled(app, title) {
  const toast = app.page.locator("[role=region] li").filter({ hasText: title });
  await toast.first().waitFor();
  return toast.first();
}

for (const locale of ["en", "ar"]) {
  describe(`in ${locale}`, () => {
    it("the cancelled toast shows its icon", async () => {
      const shell = settingsShell({
        locale,
        statuses: { glimmerdale: { installed: "1.4.1", playable: true, download: 120 * 2 ** 20 } },
        extra: { game_update: () => Promise.reject("cancelled") },
      });
      const app = await open(shell);
      await waitState(app, "update");
      await mainButton(app).click();
      const toast = await toastTitled(app, tx("errors.cancelled", {}, locale));
      // An icon the bundle lacks renders as an empty box, with nothing drawn in it.
      const icon = toast.locator("[data-slot=icon]").first();
      await until(
        "the toast's icon drawn",
        async () => (await icon.locator("path, circle, line").count()) > 0,
      );
      await app.shot(`look-toast-cancelled-${locale}`);
    });

    it("offers the drivers Linux has, and still shows a Direct3D value the file holds", async () => {
      const o = (k) => tx(k, {}, locale);
      const first = settingsShell({ locale });
      let app = await open(first);
      let dialog = await openSettings(app, locale);
      await showTab(dialog, "settings.tabGraphics", locale);
      await until("graphics read", async () => app.sent("graphics_get").length === 1);
      assert.deepEqual(await optionTexts(app, dialog, "driver"), [
        o("graphics.driverAuto"),
        "Vulkan",
        o("graphics.driverOld"),
      ]);
      await app.page.keyboard.press("Escape");

      const second = settingsShell({
        locale,
        game: "orvalde",
        orvalde: { ...ORVALDE_DEFAULT, driver: "d3d12" },
      });
      app = await open(second);
      dialog = await openSettings(app, locale);
      await showTab(dialog, "settings.tabGraphics", locale);
      await until("the stored driver", async () => (await textOf(dialog, "driver")) === "Direct3D 12");
      assert.deepEqual(await optionTexts(app, dialog, "driver"), [
        o("orvalde.driverAuto"),
        "Vulkan",
        "Direct3D 12",
        "OpenGL",
      ]);
      await app.shot(`look-drivers-${locale}`);
      await app.page.keyboard.press("Escape");
    });

    it("a locked select looks as dim as a locked slider", async () => {
      const shell = settingsShell({
        locale,
        statuses: { glimmerdale: { installed: "1.4.2", playable: true } },
      });
      const app = await open(shell);
      await waitState(app, "ready");
      await mainButton(app).click();
      await until("game started", async () => app.sent("game_play").length === 1);
      const dialog = await openSettings(app, locale);
      await showTab(dialog, "settings.tabGraphics", locale);
      const opacity = (sel) =>
        dialog
          .locator(sel)
          .first()
          .evaluate((el) => {
            let o = 1;
            for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
            return o;
          });
      await until("the graphics locked", () => dialog.locator("[data-field=mode]").isDisabled());
      for (const sel of ["[data-field=mode]", "[data-field=vsync]"])
        assert.ok((await opacity(sel)) <= 0.5, `${sel} drawn at ${await opacity(sel)}`);
      await app.shot(`look-locked-${locale}`);
    });

    it("keeps Arabic letters joined and mirrors what points along the line", async () => {
      const app = await open(settingsShell({ locale }));
      const spacing = (sel) => app.page.locator(sel).evaluate((el) => getComputedStyle(el).letterSpacing);
      await app.page.locator('[data-test="kicker"]').waitFor();
      for (const sel of ['[data-test="kicker"]', '[data-test="news"] h2']) {
        const s = await spacing(sel);
        if (locale === "ar") assert.ok(s === "normal" || s === "0px", `${sel}: ${s}`);
        else assert.notEqual(s, "normal", sel);
      }
      const arrow = await app.page
        .locator('[data-test="news-all"] [data-slot=trailingIcon]')
        .evaluate((el) => {
          const style = getComputedStyle(el);
          const scale = style.scale === "none" ? 1 : Number(style.scale.split(" ")[0]);
          return Math.sign(scale * new DOMMatrix(style.transform).a);
        });
      assert.equal(arrow, locale === "ar" ? -1 : 1, "the arrow points away from the text");
      await app.shot(`look-hero-news-${locale}`);
    });

    it("the install dialog's folder icon stands at the start of the path", async () => {
      const app = await open(settingsShell({ locale }));
      await waitState(app, "install");
      await mainButton(app).click();
      const field = app.page.getByRole("dialog").locator('[data-test="install-dir"]');
      await field.waitFor();
      // The dialog opens scaling up: measured once it stands still, all in one reading.
      await stillPage(app.page);
      const { box, icon, textStart } = await field.evaluate((el) => {
        const box = el.getBoundingClientRect();
        return {
          box: { x: box.left },
          icon: el.parentElement.querySelector("[data-slot=leadingIcon]").getBoundingClientRect().toJSON(),
          textStart: box.left + parseFloat(getComputedStyle(el).paddingLeft),
        };
      });
      assert.ok(icon.x < box.x + 24, `icon at ${icon.x}, field from ${box.x}`);
      assert.ok(icon.x + icon.width <= textStart, "the icon lies in the room the text leaves for it");
      await app.shot(`look-install-dir-${locale}`);
    });
  });
}

describe("the rate line in Arabic-Indic digits", () => {
  it("writes the time left in the digits of the rate, without a dot that reads as zero", async () => {
    const shell = settingsShell({
      locale: "ar",
      statuses: { glimmerdale: { installed: "1.4.1", playable: true, download: 120 * 2 ** 20 } },
      extra: { game_update: () => new Promise(() => {}) },
    });
    const app = await open(shell);
    // The launcher's web view writes Arabic in Arabic-Indic digits (as WebKitGTK on Debian does);
    // this Chromium's data writes Latin ones unless asked.
    await app.page.addInitScript(() => {
      const Native = Intl.NumberFormat;
      const own = (l) => (String(l).startsWith("ar") && !String(l).includes("-u-") ? "ar-u-nu-arab" : l);
      Intl.NumberFormat = function (l, o) {
        return new Native(Array.isArray(l) ? l.map(own) : own(l), o);
      };
      Intl.NumberFormat.prototype = Native.prototype;
    });
    await app.page.reload();
    await waitState(app, "update");
    await mainButton(app).click();
    await waitState(app, "working");
    await app.emit("game://progress", { phase: "download", done: 0, total: 12 * 2 ** 20, rate: 2 ** 20 });
    const rate = app.page.locator('[data-test="rate"]');
    await rate.waitFor();
    const text = await rate.innerText();
    assert.match(text, /[٠-٩]/, text);
    assert.doesNotMatch(text, /[0-9]/, `one digit system: ${text}`);
    assert.doesNotMatch(text, /·/, `no dot beside the digits: ${text}`);
    await app.shot("look-rate-ar");
  });
});

describe("title bar", () => {
  it("takes the settings tooltip away with the dialog", async () => {
    const app = await open(settingsShell());
    const gear = app.page.locator(`header button[aria-label="${tx("settings.title")}"]`);
    for (const close of ["button", "Escape"]) {
      await gear.hover();
      await app.page.getByRole("tooltip").first().waitFor();
      await gear.click();
      await app.page.getByRole("dialog").waitFor();
      await app.page.mouse.move(560, 600);
      if (close === "button") await closeSettings(app);
      else {
        await app.page.keyboard.press("Escape");
        await until(
          "the dialog closed",
          async () => (await app.page.locator("[data-slot=overlay]").count()) === 0,
        );
      }
      // The dialog gives the focus back to the button; the tooltip would open on it at once.
      await until("focus back on the button", () => gear.evaluate((el) => el === document.activeElement));
      await frames(app);
      assert.equal(await app.page.getByRole("tooltip").count(), 0, `tooltip left after closing by ${close}`);
    }
    await app.shot("look-titlebar-after-dialog-en");
  });
});
