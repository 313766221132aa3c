// The launcher by keyboard alone: Shift+Tab wraps inside every dialog, also in the form WebKitGTK
// sends it (`key` "Unidentified", `code` "Tab"); the install dialog opens on its Install button;
// the focus comes back to the control that opened a dialog (or to the main button when that
// control is gone); and the main button keeps the focus through an install and a game's run, so
// Enter goes on working. In English and Arabic.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { stillPage } from "./axe.mjs";
import { deferred, notInstalled } from "./harness.mjs";
import { open, openSettings, settingsShell, tx, until } from "./settingsPage.mjs";

const mainButton = (app) => app.page.locator('[data-test="main-button"]');
const waitState = (app, state) =>
  until(`main button ${state}`, async () => (await mainButton(app).getAttribute("data-state")) === state);
const dialog = (app) => app.page.getByRole("dialog");

/** The focused element, described for a readable failure. */
const focused = (app) =>
  app.page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "the body";
    const name = el.getAttribute("aria-label") || el.textContent.trim().slice(0, 40);
    return `${el.tagName.toLowerCase()}[${el.getAttribute("data-test") ?? el.getAttribute("data-slot") ?? ""}] ${name}`;
  });
const hasFocus = (locator) => locator.evaluate((el) => el === document.activeElement);
async function waitFocus(app, locator, what) {
  await until(`the focus on ${what} (it is on ${await focused(app)})`, () => hasFocus(locator));
}

/** Waits for the dialog to be open and to hold the focus, for a menu that opened it to be gone
 * and for every opening and closing animation to end, as a player sees it before the next key. */
async function dialogReady(app) {
  await dialog(app).waitFor();
  await until("no menu", async () => (await app.page.getByRole("menu").count()) === 0);
  await stillPage(app.page);
  await until("the focus in the dialog", () =>
    dialog(app).evaluate((el) => el.contains(document.activeElement)),
  );
}

/** Focuses a control as a keyboard player would have: after a key press, so its ring shows. */
async function focusByKeys(app, locator) {
  await app.page.keyboard.press("Shift");
  await locator.focus();
}

/** Shift+Tab as WebKitGTK reports it: a Tab keydown whose key is "Unidentified". */
async function webkitShiftTab(app) {
  const cdp = await app.page.context().newCDPSession(app.page);
  const key = {
    key: "Unidentified",
    code: "Tab",
    windowsVirtualKeyCode: 9,
    nativeVirtualKeyCode: 9,
    modifiers: 8,
  };
  await cdp.send("Input.dispatchKeyEvent", { type: "rawKeyDown", ...key });
  await cdp.send("Input.dispatchKeyEvent", { type: "keyUp", ...key });
  await cdp.detach();
}

/** The controls of a dialog the Tab key reaches, in document order. */
function tabbables(locator) {
  return locator.evaluateAll((roots) =>
    [...roots[0].querySelectorAll("button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])")]
      .filter(
        (el) =>
          !el.disabled &&
          el.tabIndex >= 0 &&
          !el.closest("[inert]") &&
          el.getClientRects().length > 0 &&
          getComputedStyle(el).visibility === "visible",
      )
      .map((el) => {
        el.dataset.tabStop = String(Math.random()).slice(2);
        return el.dataset.tabStop;
      }),
  );
}

/** Shift+Tab in both forms from the dialog's first control lands on its last, and Tab from the
 * last on the first. */
async function wrapsBothWays(app, root, what) {
  const stops = await tabbables(root);
  assert.ok(stops.length >= 2, `${what}: tab stops ${stops.length}`);
  const first = app.page.locator(`[data-tab-stop="${stops[0]}"]`);
  const last = app.page.locator(`[data-tab-stop="${stops.at(-1)}"]`);
  for (const [form, press] of [
    ["WebKit's Shift+Tab", () => webkitShiftTab(app)],
    ["Shift+Tab", () => app.page.keyboard.press("Shift+Tab")],
  ]) {
    await focusByKeys(app, first);
    await press();
    await waitFocus(app, last, `${what}: the last control after ${form} on the first`);
  }
  await app.page.keyboard.press("Tab");
  await waitFocus(app, first, `${what}: the first control after Tab on the last`);
}

for (const locale of ["en", "ar"]) {
  describe(`in ${locale}`, () => {
    it("Shift+Tab wraps inside the install dialog, the settings dialog and the language chooser", async () => {
      let app = await open(settingsShell({ locale, game: "orvalde" }));
      await waitState(app, "install");
      await mainButton(app).click();
      await dialogReady(app);
      await wrapsBothWays(app, dialog(app), "install dialog");
      await app.page.keyboard.press("Escape");
      await until("install dialog closed", async () => (await dialog(app).count()) === 0);

      const settings = await openSettings(app, locale);
      await settings.locator("[data-panel]").first().waitFor();
      await wrapsBothWays(app, settings, "settings dialog");
      await app.page.keyboard.press("Escape");

      app = await open(settingsShell({ locale, settings: { locale: null } }), {
        locale: locale === "ar" ? "ar" : "en-US",
      });
      await app.page.getByTestId("languages").waitFor();
      await wrapsBothWays(app, dialog(app), "language chooser");
    });

    it("the install dialog opens on Install: Enter twice installs; a drive too full sends it to Browse", async () => {
      const job = deferred();
      const shell = settingsShell({
        locale,
        extra: { game_update: () => job.promise, disk_free: () => 500 * 2 ** 30 },
      });
      const app = await open(shell);
      await waitState(app, "install");
      await focusByKeys(app, mainButton(app));
      await app.page.keyboard.press("Enter");
      await dialog(app).waitFor();
      const start = dialog(app).locator('[data-test="install-start"]');
      await waitFocus(app, start, "Install");
      await app.shot(`keyboard-install-focus-${locale}`);
      await app.page.keyboard.press("Enter");
      await until("the install started", async () => app.sent("game_update").length === 1);
      await until("dialog closed", async () => (await dialog(app).count()) === 0);
      await waitFocus(app, mainButton(app), "the main button once the dialog closed");
      job.resolve(null);

      const full = settingsShell({ locale, extra: { disk_free: () => 1024 } });
      const second = await open(full);
      await waitState(second, "install");
      await focusByKeys(second, mainButton(second));
      await second.page.keyboard.press("Enter");
      await dialog(second).locator('[data-test="low"]').waitFor();
      const browse = dialog(second).getByRole("button", { name: tx("settings.browse", {}, locale) });
      await waitFocus(second, browse, "Browse, the way out of a full drive");
      await second.shot(`keyboard-install-low-focus-${locale}`);
    });

    it("the focus comes back to what opened a dialog, or to the main button", async () => {
      const shell = settingsShell({
        locale,
        statuses: { glimmerdale: { installed: "1.4.2", playable: true } },
      });
      const app = await open(shell);
      await waitState(app, "ready");
      const more = app.page.locator('[data-test="more"]');

      // From the title bar's settings button: back on it.
      const gear = app.page.locator(`header button[aria-label="${tx("settings.title", {}, locale)}"]`);
      await focusByKeys(app, gear);
      await app.page.keyboard.press("Enter");
      await dialogReady(app);
      await app.page.keyboard.press("Escape");
      await waitFocus(app, gear, "the title bar's settings button");

      // From the More menu's settings entry, the dialog now at hand at once: back on the More
      // button, though the entry that had the focus went with its menu.
      await focusByKeys(app, more);
      await app.page.keyboard.press("Enter");
      await app.page.getByRole("menu").waitFor();
      await app.page.getByRole("menuitem", { name: tx("settings.title", {}, locale) }).click();
      await dialogReady(app);
      await app.page.keyboard.press("Escape");
      await waitFocus(app, more, "the More button after the settings dialog from its menu");

      // From the crash toast's graphics action, a control that goes with the toast: the main button.
      await app.emit("game://closed", { code: 3, seconds: 2 });
      const action = app.page.getByRole("button", { name: tx("settings.tabGraphics", {}, locale) });
      await action.waitFor();
      await focusByKeys(app, action);
      await app.page.keyboard.press("Enter");
      await dialogReady(app);
      await app.page.keyboard.press("Escape");
      await waitFocus(app, mainButton(app), "the main button after the dialog from the crash toast");
    });

    it("after the language chooser's Continue, the focus is on the main button", async () => {
      const app = await open(settingsShell({ locale, settings: { locale: null } }), {
        locale: locale === "ar" ? "ar" : "en-US",
      });
      const next = app.page.getByTestId("welcome-continue");
      await next.waitFor();
      await focusByKeys(app, next);
      await app.page.keyboard.press("Enter");
      await until("the chooser closed", async () => (await dialog(app).count()) === 0);
      await waitFocus(app, mainButton(app), "the main button");
    });

    it("the main button keeps the focus through an install and a game's run", async () => {
      const job = deferred();
      // Once the job has ended, the reload after it finds the game installed.
      let ended = false;
      const shell = settingsShell({
        locale,
        extra: {
          game_update: () => job.promise.then(() => ((ended = true), null)),
          game_status: ({ game }) => ({
            ...notInstalled(game),
            ...(ended ? { installed: "1.4.2", playable: true, download: 0 } : {}),
          }),
        },
      });
      const app = await open(shell);
      await waitState(app, "install");
      await mainButton(app).click();
      await dialog(app).locator('[data-test="install-start"]').click();
      await waitState(app, "working");
      await until("the dialog closed", async () => (await dialog(app).count()) === 0);
      await focusByKeys(app, mainButton(app));
      for (const phase of ["manifest", "download", "apply", "done"]) {
        await app.emit("game://progress", { phase, done: 1, total: 2, rate: 0 });
        await app.settled();
        assert.equal(await hasFocus(mainButton(app)), true, `phase ${phase}: focus on ${await focused(app)}`);
      }
      job.resolve(null);
      await waitState(app, "ready");
      await waitFocus(app, mainButton(app), "the main button after the install");

      // Enter plays; the button is busy while the game runs, and keeps the focus.
      await app.page.keyboard.press("Enter");
      await until("the game started", async () => app.sent("game_play").length === 1);
      await app.settled();
      assert.equal(await mainButton(app).getAttribute("aria-busy"), "true", "busy while the game runs");
      assert.equal(await hasFocus(mainButton(app)), true, `while playing: focus on ${await focused(app)}`);
      await app.shot(`keyboard-playing-focus-${locale}`);
      await app.emit("game://closed", { code: 0, seconds: 400 });
      await until(
        "the game closed",
        async () => (await mainButton(app).getAttribute("aria-busy")) !== "true",
      );
      await waitFocus(app, mainButton(app), "the main button after the game closed");
      await app.page.keyboard.press("Enter");
      await until("Enter plays again", async () => app.sent("game_play").length === 2);
    });
  });
}
