// The second game's three settings pages against a scripted fake shell: every kind of change sends
// one orvalde_set with the whole record, sliders store once on release, a refused save puts the old
// value back with its toast, and both editions of the game share one record. Also the dialog
// outside the launcher, where nothing is sent.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  FAILURES,
  ORVALDE_DEFAULT,
  STORED_ORVALDE,
  changesSendWholeRecords,
  choose,
  open,
  closeSettings,
  nextSave,
  openSettings,
  refusalsRestore,
  settingsShell,
  showTab,
  switchOn,
  textOf,
  toastTexts,
  tx,
  until,
} from "./settingsPage.mjs";

// ---- the second game's pages -------------------------------------------------------------------

describe("second game's settings pages", () => {
  it("send the whole record once for every kind of change", async () => {
    const shell = settingsShell({ game: "orvalde", orvalde: STORED_ORVALDE });
    const app = await open(shell, { viewport: { width: 1120, height: 900 } });
    const dialog = await openSettings(app);
    await until("record read", async () => app.sent("orvalde_get").length === 1);
    await changesSendWholeRecords(app, dialog, shell, "orvalde_set", "settings", "orvalde", [
      {
        tab: "settings.tabGraphics",
        what: "a preset",
        act: (app, d) => choose(app, d, "preset", "Maximum"),
        patch: {
          shadows: 4,
          shadowQuality: 3,
          fx: 3,
          smooth: 3,
          renderScale: 4,
          range: 3,
          ssao: true,
          glow: true,
          weaponLight: 2,
        },
      },
      {
        what: "window size",
        act: (app, d) => choose(app, d, "wide", "1920 × 1080"),
        patch: { wide: 1920, high: 1080 },
      },
      {
        what: "window size as is",
        act: (app, d) => choose(app, d, "wide", tx("orvalde.sizeAny")),
        patch: { wide: 0, high: 0 },
      },
      {
        what: "interface scale",
        act: (app, d) => choose(app, d, "uiScale", "150%"),
        patch: { uiScale: 1.5 },
      },
      { what: "renderer", act: (app, d) => choose(app, d, "driver", "Vulkan"), patch: { driver: "vulkan" } },
      { what: "a switch", act: (app, d) => d.locator("[data-field=glow]").click(), patch: { glow: false } },
      {
        what: "screen",
        act: (app, d) => choose(app, d, "full", tx("orvalde.fullscreen")),
        patch: { full: true },
      },
      {
        what: "graphics defaults",
        act: (app, d) => d.locator("[data-action=defaults]").click(),
        patch: Object.fromEntries(Object.entries(ORVALDE_DEFAULT).slice(0, 18)),
      },
      {
        tab: "settings.tabSound",
        what: "movement",
        act: (app, d) => choose(app, d, "classicMove", tx("orvalde.moves.1")),
        patch: { classicMove: true },
      },
      {
        what: "sounds switch",
        act: (app, d) => d.locator("[data-field=soundOn]").click(),
        patch: { soundOn: true },
      },
      {
        what: "sound defaults",
        act: (app, d) => d.locator("[data-action=defaults]").click(),
        patch: {
          music: 1,
          effects: 1,
          musicOn: true,
          soundOn: true,
          classicMove: true,
          look: 1,
          invertY: false,
        },
      },
      {
        tab: "settings.tabPlay",
        what: "game language",
        act: (app, d) => choose(app, d, "lang", "العربية"),
        patch: { lang: "ar" },
      },
      {
        what: "a notice switch",
        act: (app, d) => d.locator("[data-field=askWhisper]").click(),
        patch: { askWhisper: false },
      },
      {
        what: "play defaults keep the language",
        act: (app, d) => d.locator("[data-action=defaults]").click(),
        patch: { helmet: true, askTrade: true, heraldLoot: true, askWhisper: true },
      },
    ]);
    assert.equal(shell.orvalde.lang, "ar");
  });

  it("save a slider once on release, not while it is dragged", async () => {
    const shell = settingsShell({ game: "orvalde" });
    const app = await open(shell, { viewport: { width: 1120, height: 900 } });
    const dialog = await openSettings(app);
    await showTab(dialog, "settings.tabGraphics");
    const slider = dialog.locator("[data-field=brightness]");
    const thumb = slider.locator("[role=slider]");
    const box = await slider.boundingBox();
    const y = box.y + box.height / 2;
    // 100 % stands in the middle of 50..150; drag to the end in small moves.
    await app.page.mouse.move(box.x + box.width / 2, y);
    await app.page.mouse.down();
    for (let i = 1; i <= 10; i++) await app.page.mouse.move(box.x + box.width / 2 + (i * box.width) / 18, y);
    await app.page.mouse.move(box.x + box.width + 20, y);
    await until("the thumb at 150", async () => (await thumb.getAttribute("aria-valuenow")) === "150");
    assert.ok((await dialog.innerText()).includes(`${tx("orvalde.brightness")} · 150%`));
    assert.equal(app.sent("orvalde_set").length, 0, "nothing stored while dragging");
    await app.page.mouse.up();
    let args = await nextSave(app, "orvalde_set", 0);
    assert.deepEqual(args, { settings: { ...ORVALDE_DEFAULT, brightness: 1.5 } });

    // A drag that ends where it began stores nothing.
    const start = await thumb.boundingBox();
    await app.page.mouse.move(start.x + start.width / 2, y);
    await app.page.mouse.down();
    await app.page.mouse.move(box.x + box.width / 2, y);
    await app.page.mouse.move(box.x + box.width + 20, y);
    await app.page.mouse.up();
    await app.settled();
    assert.equal(app.sent("orvalde_set").length, 1);

    // A key step is a change of its own.
    await thumb.focus();
    await app.page.keyboard.press("ArrowLeft");
    args = await nextSave(app, "orvalde_set", 1);
    assert.equal(args.settings.brightness, 1.45);

    await showTab(dialog, "settings.tabSound");
    const music = dialog.locator("[data-field=music] [role=slider]");
    await music.focus();
    await app.page.keyboard.press("Home");
    args = await nextSave(app, "orvalde_set", 2);
    assert.deepEqual(args, { settings: { ...ORVALDE_DEFAULT, brightness: 1.45, music: 0 } });
    assert.equal((await dialog.locator("[data-value=music]").innerText()).trim(), "0%");
    // A click on the track is a change of its own too.
    const look = dialog.locator("[data-field=look]");
    const lookBox = await look.boundingBox();
    await app.page.mouse.click(lookBox.x + lookBox.width - 2, lookBox.y + lookBox.height / 2);
    args = await nextSave(app, "orvalde_set", 3);
    assert.equal(args.settings.look, 3);
  });

  it("put the old value back with one toast when the save is refused", async () => {
    const shell = settingsShell({ game: "orvalde-test" });
    const app = await open(shell);
    const dialog = await openSettings(app);
    await showTab(dialog, "settings.tabPlay");
    await until("record read", async () => app.sent("orvalde_get").length === 1);
    await refusalsRestore(app, shell, {
      act: () => dialog.locator("[data-field=helmet]").click(),
      restored: async () => (await switchOn(dialog, "helmet")) === true,
      shotName: "settings-orvalde-refused",
    });
    assert.equal(app.sent("orvalde_set").length, FAILURES.length);
  });

  it("show one record for both editions; a game without the last tab opens on the launcher", async () => {
    const shell = settingsShell({ game: "orvalde", orvalde: STORED_ORVALDE });
    const app = await open(shell);
    let dialog = await openSettings(app);
    await showTab(dialog, "settings.tabSound");
    await dialog.locator("[data-field=invertY]").click();
    await nextSave(app, "orvalde_set", 0);
    await closeSettings(app);
    await app.page.locator('[data-game="orvalde-test"]').click();
    dialog = await openSettings(app);
    assert.equal(
      (await dialog.getByRole("tab", { selected: true }).innerText()).trim(),
      tx("settings.tabSound"),
    );
    await until("record read again", async () => app.sent("orvalde_get").length === 2);
    assert.equal(await switchOn(dialog, "invertY"), false);

    await closeSettings(app);
    await app.page.locator('[data-game="glimmerdale"]').click();
    dialog = await openSettings(app);
    assert.equal(
      (await dialog.getByRole("tab", { selected: true }).innerText()).trim(),
      tx("settings.tabLauncher"),
    );
    await until("graphics read", async () => app.sent("graphics_get").length === 1);
    assert.equal(app.sent("orvalde_get").length, 2);
  });
});

// ---- outside the shell -------------------------------------------------------------------------

describe("outside the launcher", () => {
  it("shows the defaults and keeps changes in the page", async () => {
    const app = await open(null, { shell: false });
    // Nothing stores a language outside the launcher, so the chooser comes first.
    await app.page.getByRole("button", { name: tx("welcome.continue") }).click();
    await until("the chooser closed", async () => (await app.page.getByRole("dialog").count()) === 0);
    const dialog = await openSettings(app);
    await showTab(dialog, "settings.tabGraphics");
    assert.equal(await textOf(dialog, "mode"), tx("graphics.modes.1"));
    await choose(app, dialog, "shadows", tx("graphics.shadowSteps.0"));
    await until(
      "the page's copy",
      async () => (await textOf(dialog, "shadows")) === tx("graphics.shadowSteps.0"),
    );
    assert.deepEqual(await toastTexts(app), []);
  });
});
