// What a screen-reader user meets: axe-core on every screen (the main screen, the open More menu,
// the install dialog, each settings tab of both kinds of game, the language chooser) finds no
// serious or critical violation and nothing outside a landmark; the kit's own texts speak the
// page's language, and every slider is named by what it sets. In English and Arabic.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { axeViolations } from "./axe.mjs";
import { open, openSettings, settingsShell, showTab, tx, until } from "./settingsPage.mjs";

const mainButton = (app) => app.page.locator('[data-test="main-button"]');
const waitState = (app, state) =>
  until(`main button ${state}`, async () => (await mainButton(app).getAttribute("data-state")) === state);

async function expectClean(app, what) {
  assert.deepEqual(await axeViolations(app.page), [], what);
}

for (const locale of ["en", "ar"]) {
  describe(`in ${locale}`, () => {
    it("the main screen, its More menu and the install dialog", async () => {
      const app = await open(settingsShell({ locale }));
      await waitState(app, "install");
      await expectClean(app, "main screen");
      assert.equal(await app.page.getByRole("main").count(), 1, "one main landmark");
      assert.equal(
        await app.page.getByRole("navigation", { name: tx("game.pick", {}, locale) }).count(),
        1,
        "the picker is a navigation landmark",
      );

      await app.page.locator('[data-test="more"]').click();
      await app.page.getByRole("menu").waitFor();
      await expectClean(app, "More menu open");
      await app.page.keyboard.press("Escape");
      await until("menu closed", async () => (await app.page.getByRole("menu").count()) === 0);

      await mainButton(app).click();
      const dialog = app.page.getByRole("dialog");
      await dialog.waitFor();
      await expectClean(app, "install dialog");
      // The kit's close button speaks the page's language.
      assert.equal(
        await dialog.locator("[data-slot=close]").getAttribute("aria-label"),
        locale === "ar" ? "إغلاق" : "Close",
      );
    });

    for (const game of ["glimmerdale", "orvalde"]) {
      it(`every settings tab of ${game}`, async () => {
        const app = await open(settingsShell({ locale, game }));
        await waitState(app, "install");
        const dialog = await openSettings(app, locale);
        const tabs = await dialog.getByRole("tab").allInnerTexts();
        assert.ok(tabs.length >= 2, `tabs: ${tabs}`);
        for (const name of tabs) {
          await dialog.getByRole("tab", { name: name.trim(), exact: true }).click();
          await dialog.locator("[data-panel]").first().waitFor();
          await expectClean(app, `settings tab ${name.trim()}`);
        }
      });
    }

    it("each slider is named by what it sets, in the page's language", async () => {
      const app = await open(settingsShell({ locale, game: "orvalde" }));
      await waitState(app, "install");
      const dialog = await openSettings(app, locale);
      const names = async () =>
        (
          await dialog
            .locator("[role=slider]")
            .evaluateAll((els) => els.map((el) => el.getAttribute("aria-label") ?? ""))
        ).sort();
      await showTab(dialog, "settings.tabGraphics", locale);
      await dialog.locator("[role=slider]").first().waitFor();
      assert.deepEqual(await names(), [tx("orvalde.brightness", {}, locale)]);
      await showTab(dialog, "settings.tabSound", locale);
      await dialog.locator("[data-field=look] [role=slider]").waitFor();
      assert.deepEqual(
        await names(),
        [
          tx("orvalde.look", {}, locale),
          tx("orvalde.music", {}, locale),
          tx("orvalde.sound", {}, locale),
        ].sort(),
      );
      await app.shot(`access-sliders-${locale}`);
    });

    it("the language chooser", async () => {
      const app = await open(settingsShell({ locale, settings: { locale: null } }), {
        locale: locale === "ar" ? "ar" : "en-US",
      });
      await app.page.getByTestId("languages").waitFor();
      await expectClean(app, "language chooser");
      await app.shot(`access-language-chooser-${locale}`);
    });
  });
}
