// Every dialog keeps clear of the toasts at the top of the window, in the smallest window the
// launcher allows: a toast that shows while the install dialog or the language chooser is open
// (the folder another game uses, a language that cannot be loaded) lies over none of the dialog's
// controls, and both stay usable. In English and Arabic.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { DIRS, open, settingsShell, tx, until } from "./settingsPage.mjs";

const SMALLEST = { width: 960, height: 600 };

const box = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());

/** Resolves once the dialog and the toasts have stood still for a few frames: all move in. */
async function settledBoxes(dialog, toasts) {
  let last = "";
  for (let still = 0; still < 5;) {
    const now = JSON.stringify([
      await box(dialog),
      ...(await toasts.evaluateAll((ts) => ts.map((t) => t.getBoundingClientRect().toJSON()))),
    ]);
    still = now === last ? still + 1 : 0;
    last = now;
    await dialog.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
  }
}

/**
 * The dialog's title, lead and controls that lie under a toast, or outside the window, all
 * measured in one frame: boxes read one round trip apart could mix two moments of a move.
 */
const hidden = (dialog) =>
  dialog.evaluate((el) => {
    const toastBoxes = [...document.querySelectorAll("[role=region] li")].map((t) =>
      t.getBoundingClientRect(),
    );
    const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
    const inside = (b) =>
      b.left >= -0.5 && b.right <= innerWidth + 0.5 && b.top >= -0.5 && b.bottom <= innerHeight + 0.5;
    const out = [];
    for (const control of el.querySelectorAll(
      "[data-slot=title], [data-slot=description], button, input, [role=combobox]",
    )) {
      const b = control.getBoundingClientRect();
      const name = control.getAttribute("aria-label") || control.textContent.trim();
      if (toastBoxes.some((t) => !apart(b, t))) out.push(`${name} under a toast`);
      if (!inside(b)) out.push(`${name} outside the window`);
    }
    return out;
  });

/**
 * Follows the dialog frame by frame until the toast showing `text` has left and the dialog has
 * stood still again after it: resolves to the frames in which the dialog reached past the window's
 * top or bottom edge, as "top–bottom".
 */
const framesPastTheWindow = (dialog, text) =>
  dialog.evaluate(
    (el, text) =>
      new Promise((resolve) => {
        const out = [];
        let gone = false;
        let last = "";
        let still = 0;
        const step = () => {
          const b = el.getBoundingClientRect();
          if (b.top < -0.5 || b.bottom > innerHeight + 0.5)
            out.push(`${Math.round(b.top)}–${Math.round(b.bottom)}`);
          gone ||= ![...document.querySelectorAll("[role=region] li")].some((t) =>
            t.textContent.includes(text),
          );
          const now = `${b.top} ${b.bottom}`;
          still = gone && now === last ? still + 1 : 0;
          last = now;
          if (still < 5) requestAnimationFrame(step);
          else resolve(out);
        };
        requestAnimationFrame(step);
      }),
    text,
  );

const toasts = (app) => app.page.locator("[role=region] li");

for (const locale of ["en", "ar"]) {
  describe(`in ${locale}`, () => {
    it("the install dialog stands below the toasts that show while it is open", async () => {
      let app;
      const shell = settingsShell({
        locale,
        statuses: { glimmerdale: { installed: "1.4.2", playable: true } },
        extra: {
          "plugin:dialog|open": () => DIRS.glimmerdale,
          // The first game ends at once with an error: its crash hint stands for a minute.
          game_play: async () => {
            setTimeout(() => app.emit("game://closed", { code: 3, seconds: 1 }), 0);
            return null;
          },
        },
      });
      app = await open(shell, { viewport: SMALLEST });
      const main = app.page.locator('[data-test="main-button"]');
      await until("ready", async () => (await main.getAttribute("data-state")) === "ready");
      await main.click();
      await toasts(app)
        .filter({ hasText: tx("game.crashed", {}, locale) })
        .waitFor();
      // Then the second game, not installed yet, and its install dialog.
      await app.page.locator("[role=tab][data-game=orvalde]").click();
      await until("install", async () => (await main.getAttribute("data-state")) === "install");
      await main.click();
      const dialog = app.page.getByRole("dialog");
      await dialog.waitFor();
      // The first game's folder: the dialog's own warning comes as a toast too.
      await dialog.getByRole("button", { name: tx("settings.browse", {}, locale) }).click();
      await toasts(app)
        .filter({ hasText: tx("settings.dirTaken", {}, locale) })
        .waitFor();
      await settledBoxes(dialog, toasts(app));
      assert.deepEqual(await hidden(dialog), []);
      await app.shot(`install-under-toasts-${locale}`);
      // The warning leaves after its five seconds and the dialog moves back up: its bottom edge
      // stays inside the window all the way.
      assert.deepEqual(await framesPastTheWindow(dialog, tx("settings.dirTaken", {}, locale)), []);
      assert.deepEqual(await hidden(dialog), []);
      // Both answer: the crash hint's action (the stack opens under the pointer), then the dialog's
      // Install.
      await toasts(app).first().hover();
      await toasts(app)
        .locator("button", { hasText: tx("game.openLogs", {}, locale) })
        .click();
      await until("logs opened", async () => app.sent("game_open_logs").length === 1);
      // The action closed its toast, and the dialog moves back to the middle before Install is
      // aimed at.
      await until("the toasts gone", async () => (await toasts(app).count()) === 0);
      await settledBoxes(dialog, toasts(app));
      await dialog.locator('[data-test="install-start"]').click();
      await until("the install started", async () => app.sent("game_update").length === 1);
    });

    it("the language chooser stands below the toasts that show while it is open", async () => {
      const shell = settingsShell({
        locale,
        settings: { locale: null },
        extra: {
          settings_set: () => {
            throw "Permission denied (os error 13): /home/player/.config/com.tarvessin.launcher/settings.json";
          },
        },
      });
      const app = await open(shell, { viewport: SMALLEST, locale: locale === "ar" ? "ar" : "en-US" });
      const dialog = app.page.getByRole("dialog");
      await app.page.getByTestId("languages").waitFor();
      // A language whose texts cannot be loaded, and a choice that cannot be stored: two toasts.
      await app.page.route("**/assets/ru-*.js", (route) => route.abort());
      await dialog.locator('[data-locale="ru"]').click();
      await until("the first toast", async () => (await toasts(app).count()) === 1);
      await app.page.getByTestId("welcome-continue").click();
      // The first stands its five seconds, which a busy machine can use up: the second is looked
      // for by its own text.
      await toasts(app).filter({ hasText: "Permission denied" }).waitFor();
      await settledBoxes(dialog, toasts(app));
      assert.deepEqual(await hidden(dialog), []);
      // The error texts themselves, with their long path, wrap inside their toasts.
      const cut = await toasts(app)
        .locator("[data-slot=description]")
        .evaluateAll((ds) => ds.filter((d) => d.scrollWidth > d.clientWidth + 1).map((d) => d.textContent));
      assert.deepEqual(cut, [], "toast texts cut");
      await app.shot(`language-under-toasts-${locale}`);
      await dialog.locator('[data-locale="de"]').click();
      await until(
        "German shown",
        async () => (await app.page.evaluate(() => document.documentElement.lang)) === "de",
      );
    });
  });
}
