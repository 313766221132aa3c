// What the player sees when something fails on the way: a start-up whose language or main screen
// cannot be loaded (a message with another try, never a blank window), a language that cannot be
// loaded in the chooser or the settings (a toast; the page stays as it was), and refused saves
// that overlap (the screen ends on what the launcher holds). Shots in English and Arabic.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  choose,
  open,
  openSettings,
  settingsShell,
  showTab,
  textOf,
  toastTexts,
  tx,
  until,
} from "./settingsPage.mjs";
import { deferred } from "./harness.mjs";

const START = {
  en: { title: "The launcher could not start", again: "Try again" },
  ar: { title: "تعذّر تشغيل المشغّل", again: "إعادة المحاولة" },
};

describe("start-up failures", () => {
  for (const locale of ["en", "ar"]) {
    it(`a language whose texts do not load shows a message with another try, in ${locale}`, async () => {
      const app = await open(settingsShell({ locale }));
      await app.page.locator('[data-test="main-button"]').waitFor();
      const blocked = `**/assets/${locale}-*.js`;
      await app.page.route(blocked, (route) => route.abort());
      await app.page.reload();
      const failure = app.page.locator('[data-test="start-failure"]');
      await failure.waitFor();
      assert.ok((await failure.innerText()).includes(START[locale].title));
      assert.equal(await failure.getAttribute("dir"), locale === "ar" ? "rtl" : "ltr");
      await app.shot(`start-failed-${locale}`);
      await app.page.locator('[data-test="start-close"]').click();
      await until("window closed", async () => app.sent("plugin:window|close").length === 1);
      await app.page.unroute(blocked);
      await app.page.getByRole("button", { name: START[locale].again }).click();
      await app.page.locator('[data-test="main-button"]').waitFor();
      assert.equal(await failure.count(), 0);
    });
  }

  it("a main screen that does not load shows the same message", async () => {
    const app = await open(settingsShell());
    await app.page.locator('[data-test="main-button"]').waitFor();
    await app.page.route("**/assets/MainPage-*.js", (route) => route.abort());
    await app.page.reload();
    await app.page.locator('[data-test="start-failure"]').waitFor();
    assert.ok((await app.page.locator("#app").innerText()).includes(START.en.title));
  });
});

describe("a dialog whose script does not load", () => {
  it("says so in a toast, leaves the main screen as it was, and opens on the next try", async () => {
    const app = await open(settingsShell());
    await app.page.locator('[data-test="main-button"]').waitFor();
    const blocked = "**/assets/SettingsModal-*.js";
    await app.page.route(blocked, (route) => route.abort());
    const settingsButton = app.page.locator(`header button[aria-label="${tx("settings.title")}"]`);
    await settingsButton.click();
    await until("the failure toast", async () => (await toastTexts(app)).includes(tx("errors.generic")));
    assert.equal(await app.page.getByRole("dialog").count(), 0);
    await app.shot("settings-script-failed-en");
    await app.page.unroute(blocked);
    const dialog = await openSettings(app);
    assert.equal(await dialog.getAttribute("data-state"), "open");
  });
});

describe("a language that does not load", () => {
  it("in the first-run chooser: a toast, and the chooser keeps the language shown", async () => {
    const app = await open(settingsShell({ locale: null }));
    const dialog = app.page.getByRole("dialog");
    await dialog.waitFor();
    await app.page.route("**/assets/de-*.js", (route) => route.abort());
    await app.page.locator('[data-locale="de"]').click();
    await until("the toast", async () => (await toastTexts(app)).includes(tx("errors.generic")));
    assert.equal(await app.page.evaluate(() => document.documentElement.lang), "en");
    assert.ok((await app.page.locator('[data-locale="en"] svg').count()) > 0, "English still chosen");
    await app.shot("first-run-language-failed-en");
  });

  it("in the settings: a toast, and the page stays in its language", async () => {
    const app = await open(settingsShell());
    const dialog = await openSettings(app);
    await app.page.route("**/assets/de-*.js", (route) => route.abort());
    await choose(app, dialog, "language", "Deutsch");
    await until("the toast", async () => (await toastTexts(app)).includes(tx("errors.generic")));
    assert.equal(await app.page.evaluate(() => document.documentElement.lang), "en");
    assert.equal(await textOf(dialog, "language"), "English");
    assert.equal(app.sent("settings_set").length, 0);
  });
});

describe("refused saves", () => {
  for (const locale of ["en", "ar"]) {
    it(`two overlapping graphics saves, both refused, end on the stored value, in ${locale}`, async () => {
      const answers = [];
      const shell = settingsShell({
        locale,
        extra: {
          graphics_set: () => {
            const d = deferred();
            answers.push(d);
            return d.promise;
          },
        },
      });
      const app = await open(shell);
      const dialog = await openSettings(app, locale);
      await showTab(dialog, "settings.tabGraphics", locale);
      await until("graphics read", async () => app.sent("graphics_get").length === 1);
      await choose(app, dialog, "shadows", tx("graphics.shadowSteps.4", {}, locale));
      await choose(app, dialog, "shadows", tx("graphics.shadowSteps.1", {}, locale));
      await until("both saves sent", async () => answers.length === 2);
      answers[0].reject("Permission denied (os error 13)");
      answers[1].reject("Permission denied (os error 13)");
      await until(
        "the stored value back",
        async () => (await textOf(dialog, "shadows")) === tx("graphics.shadowSteps.3", {}, locale),
      );
      // Once both refusals have been taken and whatever they set off has run, it stays there.
      await app.settled();
      assert.equal(await textOf(dialog, "shadows"), tx("graphics.shadowSteps.3", {}, locale));
      await app.shot(`settings-refused-twice-${locale}`);
    });
  }

  it("a refused launcher setting shows the stored value again, with a toast", async () => {
    const shell = settingsShell({
      extra: {
        settings_set: () => {
          throw "Permission denied (os error 13)";
        },
      },
    });
    const app = await open(shell);
    const dialog = await openSettings(app);
    const hide = dialog.locator("[data-field=hideOnPlay]");
    assert.equal(await hide.getAttribute("aria-checked"), "true");
    await hide.click();
    await until("the toast", async () => (await toastTexts(app)).includes("Permission denied (os error 13)"));
    await until("stored value back", async () => (await hide.getAttribute("aria-checked")) === "true");
  });
});
