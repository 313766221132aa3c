// The settings dialog as one steady frame: the same height on every tab, the tab row and the
// page's buttons always in view, help texts inside their own fields, nothing cut in any language,
// and no toast over its controls. Screenshots in English, Russian and Arabic.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { stillPage } from "./axe.mjs";
import {
  GRAPHICS_DEFAULT,
  ORVALDE_DEFAULT,
  choose,
  closeSettings,
  open,
  openSettings,
  settingsShell,
  showTab,
  tx,
  until,
} from "./settingsPage.mjs";

const TABS = {
  glimmerdale: ["settings.tabLauncher", "settings.tabGraphics"],
  orvalde: ["settings.tabLauncher", "settings.tabGraphics", "settings.tabSound", "settings.tabPlay"],
};

const box = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());
const inside = (inner, outer) =>
  inner.left >= outer.left - 0.5 &&
  inner.right <= outer.right + 0.5 &&
  inner.top >= outer.top - 0.5 &&
  inner.bottom <= outer.bottom + 0.5;
const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;

/** Texts the dialog cuts: any element whose text overflows its own box. */
function cutTexts(dialog) {
  return dialog.evaluate((root) =>
    [...root.querySelectorAll("[data-slot=value], [data-slot=label], [data-slot=help], label, button, p, h3")]
      .filter((el) => el.offsetParent !== null && el.scrollWidth > el.clientWidth + 1)
      .map((el) => el.textContent.trim()),
  );
}

describe("one steady dialog", () => {
  for (const locale of ["en", "ru", "ar"]) {
    for (const game of ["glimmerdale", "orvalde"]) {
      it(`${game} in ${locale}: one height, the tabs and buttons in view, nothing cut`, async () => {
        const app = await open(settingsShell({ locale, game }));
        const dialog = await openSettings(app, locale);
        const viewport = { left: 0, top: 0, right: 1120, bottom: 680 };
        let frame;
        for (const tab of TABS[game]) {
          await showTab(dialog, tab, locale);
          await dialog.locator("[data-panel]").first().waitFor();
          // The dialog's opening scale may still be ending on a busy machine.
          await stillPage(app.page);
          const now = { dialog: await box(dialog), tabs: await box(dialog.getByRole("tablist")) };
          frame ??= now;
          assert.deepEqual(now, frame, `${tab}: the dialog and its tab row stand still`);
          assert.ok(inside(now.dialog, viewport), `${tab}: the dialog fits the window`);
          assert.deepEqual(await cutTexts(dialog), [], `${tab}: cut texts`);
          await app.shot(`dialog-${game}-${tab.split(".")[1]}-${locale}`);
          const scroller = dialog.locator("[data-scroll=fields]");
          if (await scroller.count()) {
            // Scrolled to its end, the page keeps the tab row and its buttons where they were.
            await scroller.evaluate((el) => el.scrollTo(0, el.scrollHeight));
            assert.deepEqual(
              await box(dialog.getByRole("tablist")),
              frame.tabs,
              `${tab}: tabs after scrolling`,
            );
            const defaults = await box(dialog.locator("[data-action=defaults]"));
            assert.ok(inside(defaults, now.dialog), `${tab}: the defaults button in the dialog`);
          }
        }
        if (game === "glimmerdale") {
          // The first game's page holds its defaults without scrolling.
          await showTab(dialog, "settings.tabGraphics", locale);
          const overflow = await dialog
            .locator("[data-scroll=fields]")
            .evaluate((el) => el.scrollHeight - el.clientHeight);
          assert.ok(overflow <= 0, `the graphics page scrolls by ${overflow} px at its defaults`);
        }
      });
    }
  }

  it("a help text stays in its field: no field changes its cell, the switches keep the last", async () => {
    const shell = settingsShell({ locale: "ru" });
    const app = await open(shell);
    const dialog = await openSettings(app, "ru");
    await showTab(dialog, "settings.tabGraphics", "ru");
    await until("graphics read", async () => app.sent("graphics_get").length === 1);
    const FIELDS = ["mode", "driver", "renderScale", "maxFps", "shadows", "effects", "far", "msaa", "cel"];
    const columns = async () => {
      const xs = {};
      for (const f of [...FIELDS, "switches"])
        xs[f] = Math.round(
          (await box(dialog.locator(f === "switches" ? "[data-cell=switches]" : `[data-field=${f}]`))).left,
        );
      return xs;
    };
    const before = await columns();
    const [first, second] = [before.mode, before.driver];
    assert.notEqual(first, second);
    // In the order of the table, two a row; the switches in the tenth and last cell.
    for (const [i, f] of [...FIELDS, "switches"].entries())
      assert.equal(before[f], i % 2 === 0 ? first : second, `${f} in column ${(i % 2) + 1}`);
    await choose(app, dialog, "driver", tx("graphics.driverOld", {}, "ru"));
    const help = dialog.getByText(tx("graphics.driverOldHelp", {}, "ru"));
    await help.waitFor();
    assert.deepEqual(await columns(), before, "columns with the help shown");
    const field = await box(
      dialog.locator("[data-field=driver]").locator("xpath=ancestor::*[@data-slot='root'][1]"),
    );
    assert.ok(inside(await box(help), field), "the help inside the driver's field");
    assert.ok(
      (await box(help)).bottom <= (await box(dialog.locator("[data-field=maxFps]"))).top,
      "above the next row",
    );
    assert.ok(
      inside(await box(dialog.locator("[data-action=low]")), await box(dialog)),
      "the buttons stay in view",
    );
    await app.shot("dialog-graphics-help-ru");
  });

  it("shows a stored Direct3D 11 in Russian uncut", async () => {
    const app = await open(
      settingsShell({ locale: "ru", graphics: { ...GRAPHICS_DEFAULT, driver: "d3d11" } }),
    );
    const dialog = await openSettings(app, "ru");
    await showTab(dialog, "settings.tabGraphics", "ru");
    const driver = dialog.locator("[data-field=driver]");
    await until("the stored driver", async () => (await driver.innerText()).includes("Direct3D 11"));
    assert.equal((await driver.innerText()).trim(), tx("graphics.driverDx11", {}, "ru"));
    assert.deepEqual(await cutTexts(dialog), []);
    await app.shot("dialog-graphics-d3d11-ru");
  });
});

// How far each page's fields run past the pane that shows them (above 0: the page scrolls), and
// how much room the pane leaves under them.
function paneFit(dialog) {
  return dialog.evaluate((d) => {
    const pane = d.querySelector("[data-scroll=fields]") ?? d.querySelector("[data-panel=launcher]");
    const top = pane.getBoundingClientRect().top;
    const content = Math.max(...[...pane.children].map((c) => c.getBoundingClientRect().bottom)) - top;
    return { over: pane.scrollHeight - pane.clientHeight, room: Math.round(pane.clientHeight - content) };
  });
}

describe("a dialog as tall as its longest page", () => {
  const LANGUAGES = ["en", "ru", "ar", "pt", "es", "de"];
  for (const game of ["glimmerdale", "orvalde"]) {
    it(`${game}: on a 1920 x 1080 screen no page scrolls, in any language, also while playing`, async () => {
      const rooms = [];
      for (const locale of LANGUAGES) {
        let app;
        const shell = settingsShell({
          locale,
          game,
          statuses: { [game]: { installed: "1.4.2", playable: true } },
          // The longest form of each page: a driver with its help, a size of the file's own.
          graphics: { ...GRAPHICS_DEFAULT, driver: "opengl3" },
          orvalde: { ...ORVALDE_DEFAULT, driver: "opengl3", wide: 1024, high: 768 },
        });
        app = await open(shell, { viewport: { width: 1920, height: 1080 } });
        const main = app.page.locator('[data-test="main-button"]');
        await until("ready", async () => (await main.getAttribute("data-state")) === "ready");
        for (const playing of [false, true]) {
          if (playing) {
            await main.click();
            await until("playing", async () => (await main.getAttribute("aria-busy")) === "true");
          }
          const dialog = await openSettings(app, locale);
          for (const tab of TABS[game]) {
            await showTab(dialog, tab, locale);
            await dialog.locator("[data-panel]").first().waitFor();
            if (tab === "settings.tabGraphics")
              await until("the game's record read", async () =>
                (await dialog.locator("[data-field=driver]").innerText()).includes("Open"),
              );
            const fit = await paneFit(dialog);
            assert.ok(
              fit.over <= 0,
              `${locale}${playing ? ", playing" : ""}, ${tab}: scrolls by ${fit.over} px`,
            );
            rooms.push(fit.room);
          }
          if (locale === "en" || locale === "ar")
            await app.shot(`dialog-tall-${game}-${locale}${playing ? "-playing" : ""}`);
          await closeSettings(app);
        }
        await app.close();
      }
      // And no taller than that: the longest page in the language that needs most fills it.
      assert.ok(Math.min(...rooms) <= 32, `room left under the longest page: ${Math.min(...rooms)} px`);
    });
  }
});

describe("toasts and the dialog", () => {
  for (const locale of ["en", "ar"]) {
    it(`in ${locale} the crash hint and the settings dialog can both be used`, async () => {
      const shell = settingsShell({
        locale,
        statuses: { glimmerdale: { installed: "1.4.2", playable: true } },
      });
      const app = await open(shell);
      const main = app.page.locator('[data-test="main-button"]');
      await until("ready", async () => (await main.getAttribute("data-state")) === "ready");
      await main.click();
      await until("game started", async () => app.sent("game_play").length === 1);
      await app.emit("game://closed", { code: -1, seconds: 4 });
      const toast = app.page.locator("[role=region] li").filter({ hasText: tx("game.crashed", {}, locale) });
      await toast.waitFor();
      // The hint's advice sends the player to the graphics tab; the gear is the way there.
      const dialog = await openSettings(app, locale);
      await showTab(dialog, "settings.tabGraphics", locale);
      await dialog.locator("[data-panel=graphics]").waitFor();
      // The dialog settles below the toast.
      await until("the tab row clear of the toast", async () =>
        apart(await box(toast), await box(dialog.getByRole("tablist"))),
      );
      const toastBox = await box(toast);
      for (const control of [
        dialog.getByRole("tablist"),
        dialog.locator("[data-slot=close]").first(),
        dialog.locator("[data-field=mode]"),
        dialog.locator("[data-action=low]"),
      ])
        assert.ok(
          apart(toastBox, await box(control)),
          `${await control.evaluate((e) => e.outerHTML.slice(0, 60))}`,
        );
      await app.shot(`dialog-under-crash-toast-${locale}`);
      // Both answer: the toast's action, then a tab of the dialog, which is still open.
      await toast.locator("button", { hasText: tx("game.openLogs", {}, locale) }).click();
      await until("logs opened", async () => app.sent("game_open_logs").length === 1);
      await showTab(dialog, "settings.tabLauncher", locale);
      await dialog.locator("[data-panel=launcher]").waitFor();
    });
  }
});
