// The settings dialog against a scripted fake shell: the launcher panel, the first game's graphics
// panel and the second game's three pages each show every field with its stored value (screenshots
// in English, Arabic and German); the launcher panel's and the first game's changes each send one
// setter call with the whole record; a refused graphics save puts the old value back with its toast.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  DIRS,
  FAILURES,
  GRAPHICS_DEFAULT,
  STORED_ORVALDE,
  changesSendWholeRecords,
  choose,
  open,
  closeSettings,
  nextSave,
  openSettings,
  pageErrors,
  optionTexts,
  refusalsRestore,
  settingsShell,
  showTab,
  switchOn,
  textOf,
  toastTexts,
  tx,
  until,
} from "./settingsPage.mjs";

// ---- every field with its stored value, in three languages ---------------------------------------

const STORED_GRAPHICS = {
  mode: 0,
  vsync: false,
  maxFps: 144,
  renderScale: 0.75,
  msaa: 3,
  fxaa: true,
  shadows: 1,
  far: 350,
  effects: 0,
  cel: 2,
  driver: "opengl3",
  renderThread: false,
};

const PLAY_SWITCHES = [
  "selfName",
  "peerNames",
  "selfGuard",
  "peerGuards",
  "helmet",
  "lowHealth",
  "hobble",
  "tips",
  "chatTranslate",
  "askParty",
  "askClan",
  "askTrade",
  "askGear",
  "askSoul",
  "askWhisper",
  "askFriend",
  "heraldHone",
  "heraldBoss",
  "heraldLoot",
];

async function checkLauncherPanel(app, dialog, locale) {
  const o = (k) => tx(k, {}, locale);
  assert.equal(await dialog.locator("[data-field=dir]").inputValue(), DIRS.glimmerdale);
  assert.equal(await dialog.locator("[data-field=dir]").getAttribute("dir"), "ltr");
  assert.equal(await switchOn(dialog, "hideOnPlay"), false);
  assert.equal(await textOf(dialog, "region"), o("settings.regionMsk"));
  assert.equal(await textOf(dialog, "language"), { en: "English", ar: "العربية", de: "Deutsch" }[locale]);
  const text = await dialog.innerText();
  for (const part of [
    `${o("settings.dir")} · Tarvessin: Glimmerdale`,
    o("settings.dirHelp"),
    o("settings.regionHelp"),
    o("settings.hideOnPlay"),
  ])
    assert.ok(text.includes(part), part);
  assert.equal(
    await dialog.locator("[data-action=reset-dir]").count(),
    0,
    "no reset link on the default folder",
  );
  const tabs = (await dialog.getByRole("tab").allInnerTexts()).map((s) => s.trim());
  assert.deepEqual(tabs, [o("settings.tabLauncher"), o("settings.tabGraphics")]);
  await app.shot(`settings-launcher-${locale}`);
}

async function checkGraphicsPanel(app, dialog, locale) {
  const o = (k, p = {}) => tx(k, p, locale);
  await showTab(dialog, "settings.tabGraphics", locale);
  const shown = {
    mode: o("graphics.modes.0"),
    driver: o("graphics.driverOld"),
    renderScale: "75%",
    maxFps: "144",
    shadows: o("graphics.shadowSteps.1"),
    effects: o("graphics.effectSteps.0"),
    far: o("graphics.metres", { n: 350 }),
    msaa: "8x",
    cel: o("graphics.celSteps.2"),
  };
  await until("the stored record", async () => (await textOf(dialog, "far")) === shown.far);
  for (const [field, text] of Object.entries(shown)) assert.equal(await textOf(dialog, field), text, field);
  for (const f of ["vsync", "fxaa", "renderThread"])
    assert.equal(await switchOn(dialog, f), STORED_GRAPHICS[f], f);
  const text = await dialog.innerText();
  for (const part of [
    o("graphics.driverOldHelp"),
    o("graphics.lead"),
    o("graphics.low"),
    o("graphics.defaults"),
  ])
    assert.ok(text.includes(part), part);
  await app.shot(`settings-graphics-${locale}`);
  await dialog.locator("[data-action=defaults]").scrollIntoViewIfNeeded();
  await app.shot(`settings-graphics-bottom-${locale}`);
  if (locale === "en") {
    assert.deepEqual(await optionTexts(app, dialog, "renderScale"), [
      "100%",
      "90%",
      "80%",
      "75%",
      "70%",
      "60%",
      "50%",
    ]);
    await app.page.keyboard.press("Escape");
    assert.deepEqual(
      await optionTexts(app, dialog, "far"),
      [1000, 800, 600, 400, 350, 300, 200, 100].map((n) => `${n} m`),
    );
    await app.page.keyboard.press("Escape");
    assert.deepEqual(await optionTexts(app, dialog, "maxFps"), [
      tx("graphics.noLimit"),
      "30",
      "60",
      "120",
      "144",
      "240",
    ]);
    await app.page.keyboard.press("Escape");
  }
}

async function checkOrvaldePages(app, dialog, locale) {
  const o = (k) => tx(k, {}, locale);
  assert.deepEqual(
    (await dialog.getByRole("tab").allInnerTexts()).map((s) => s.trim()),
    ["settings.tabLauncher", "settings.tabGraphics", "settings.tabSound", "settings.tabPlay"].map(o),
  );
  await showTab(dialog, "settings.tabGraphics", locale);
  const graphics = {
    preset: o("orvalde.presetOwn"),
    full: o("orvalde.windowed"),
    wide: "1024 × 768",
    driver: "Direct3D 11",
    renderScale: "100%",
    smooth: "MSAA 2x",
    fpsCap: "60",
    shadows: o("orvalde.shadowSteps.4"),
    shadowQuality: o("orvalde.qualitySteps.2"),
    fx: o("orvalde.fxSteps.3"),
    range: o("orvalde.rangeSteps.2"),
    weaponLight: o("orvalde.lightSteps.2"),
    style: o("orvalde.styleSteps.0"),
    uiScale: "110%",
  };
  await until("the stored record", async () => (await textOf(dialog, "wide")) === graphics.wide);
  for (const [field, text] of Object.entries(graphics))
    assert.equal(await textOf(dialog, field), text, field);
  assert.equal(
    await dialog.locator("[data-field=brightness] [role=slider]").getAttribute("aria-valuenow"),
    "120",
  );
  let text = await dialog.innerText();
  for (const part of [`${o("orvalde.brightness")} · 120%`, o("orvalde.driverOldHelp"), o("orvalde.lead")])
    assert.ok(text.includes(part), part);
  for (const f of ["vsync", "ssao", "glow"]) assert.equal(await switchOn(dialog, f), STORED_ORVALDE[f], f);
  await app.shot(`settings-orvalde-graphics-${locale}`);
  await dialog.locator("[data-action=defaults]").scrollIntoViewIfNeeded();
  await app.shot(`settings-orvalde-graphics-bottom-${locale}`);
  if (locale === "en") {
    assert.deepEqual(await optionTexts(app, dialog, "preset"), [
      "Minimum",
      "Medium",
      "High",
      "Maximum",
      "Custom",
    ]);
    await app.page.keyboard.press("Escape");
    assert.deepEqual(await optionTexts(app, dialog, "wide"), [
      tx("orvalde.sizeAny"),
      "1024 × 768",
      "1280 × 720",
      "1366 × 768",
      "1600 × 900",
      "1920 × 1080",
      "2560 × 1440",
      "3840 × 2160",
    ]);
    await app.page.keyboard.press("Escape");
    assert.deepEqual(await optionTexts(app, dialog, "uiScale"), [
      "100%",
      "110%",
      "125%",
      "150%",
      "175%",
      "200%",
    ]);
    await app.page.keyboard.press("Escape");
  }

  await showTab(dialog, "settings.tabSound", locale);
  await dialog.locator("[data-field=music]").waitFor();
  assert.equal(await switchOn(dialog, "musicOn"), true);
  assert.equal(await switchOn(dialog, "soundOn"), false);
  assert.equal((await dialog.locator("[data-value=music]").innerText()).trim(), "40%");
  assert.equal((await dialog.locator("[data-value=effects]").innerText()).trim(), "65%");
  assert.equal(
    await dialog.locator("[data-field=effects]").getAttribute("data-disabled"),
    "",
    "effects slider off with the sounds",
  );
  assert.equal(await dialog.locator("[data-field=music]").getAttribute("data-disabled"), null);
  assert.equal(
    await dialog.locator("[data-field=soundOn]").isDisabled(),
    false,
    "the switch itself stays usable",
  );
  assert.equal(await textOf(dialog, "classicMove"), o("orvalde.moves.0"));
  text = await dialog.innerText();
  for (const part of [o("orvalde.moveModernHelp"), `${o("orvalde.look")} · 150%`, o("orvalde.invertY")])
    assert.ok(text.includes(part), part);
  assert.equal(await switchOn(dialog, "invertY"), true);
  await app.shot(`settings-orvalde-sound-${locale}`);

  await showTab(dialog, "settings.tabPlay", locale);
  await dialog.locator("[data-field=lang]").waitFor();
  assert.equal(await textOf(dialog, "lang"), "Русский");
  for (const f of PLAY_SWITCHES) assert.equal(await switchOn(dialog, f), STORED_ORVALDE[f], f);
  text = await dialog.innerText();
  for (const h of ["orvalde.shown", "orvalde.asks", "orvalde.heralds"]) assert.ok(text.includes(o(h)), h);
  await app.shot(`settings-orvalde-play-${locale}`);
  await dialog.locator("[data-action=defaults]").scrollIntoViewIfNeeded();
  await app.shot(`settings-orvalde-play-bottom-${locale}`);
  if (locale === "en") {
    assert.deepEqual(await optionTexts(app, dialog, "lang"), ["Русский", "English", "العربية"]);
    await app.page.keyboard.press("Escape");
  }
}

describe("every panel shows its stored values", () => {
  for (const locale of ["en", "ar", "de"]) {
    it(`in ${locale}`, async () => {
      const shell = settingsShell({
        locale,
        settings: { region: "msk", hideOnPlay: false },
        graphics: STORED_GRAPHICS,
        orvalde: STORED_ORVALDE,
      });
      const app = await open(shell);
      let dialog = await openSettings(app, locale);
      if (locale === "ar") {
        assert.equal(await app.page.getAttribute("html", "dir"), "rtl");
        assert.equal(await dialog.evaluate((d) => getComputedStyle(d).direction), "rtl");
      }
      await checkLauncherPanel(app, dialog, locale);
      await checkGraphicsPanel(app, dialog, locale);
      await closeSettings(app);
      await app.page.locator('[data-game="orvalde"]').click();
      dialog = await openSettings(app, locale);
      await checkOrvaldePages(app, dialog, locale);
      assert.deepEqual(pageErrors(app), []);
    });
  }
});

// ---- the launcher panel ------------------------------------------------------------------------

describe("launcher panel", () => {
  it("stores each choice as the whole record; region and folder make the page look again", async () => {
    const shell = settingsShell({ game: "orvalde" });
    const app = await open(shell);
    const dialog = await openSettings(app);
    const before = structuredClone(shell.settings);

    await dialog.locator("[data-field=hideOnPlay]").click();
    let args = await nextSave(app, "settings_set", 0);
    assert.deepEqual(args.settings, { ...before, hideOnPlay: false });

    const statusCalls = app.sent("game_status").length;
    await choose(app, dialog, "region", tx("settings.regionMsk"));
    args = await nextSave(app, "settings_set", 1);
    assert.deepEqual(args.settings, { ...before, hideOnPlay: false, region: "msk" });
    await until(
      "status reload after the region",
      async () => app.sent("game_status").length >= statusCalls + 3,
    );

    await choose(app, dialog, "language", "Deutsch");
    args = await nextSave(app, "settings_set", 2);
    assert.deepEqual(args.settings, { ...before, hideOnPlay: false, region: "msk", locale: "de" });
    await until("page in German", async () => (await app.page.getAttribute("html", "lang")) === "de");
    assert.ok((await dialog.innerText()).includes(tx("settings.hideOnPlay", {}, "de")));
  });

  it("browses to a new folder, tells an installed game's move, resets, and refuses another game's folder", async () => {
    const picks = ["/data/games/", DIRS.glimmerdale.toUpperCase()];
    const shell = settingsShell({
      game: "orvalde",
      statuses: { orvalde: { installed: "1.4.2", playable: true } },
      extra: { "plugin:dialog|open": () => picks.shift() },
    });
    const app = await open(shell);
    const dialog = await openSettings(app);
    let statusCalls = app.sent("game_status").length;
    await dialog.locator("[data-action=browse]").click();
    const args = await nextSave(app, "settings_set", 0);
    assert.deepEqual(args.settings.installDirs, { orvalde: "/data/games/Tarvessin Vennmarch" });
    const picker = app.sent("plugin:dialog|open")[0].args.options;
    assert.deepEqual(picker, { directory: true, defaultPath: DIRS.orvalde, title: tx("settings.pickDir") });
    // The whole toast: its title and description are drawn in turn.
    await until("the folder toast", async () => {
      const texts = await toastTexts(app);
      return texts.includes(tx("settings.dirChanged")) && texts.includes(tx("settings.dirChangedHint"));
    });
    assert.equal(await dialog.locator("[data-field=dir]").inputValue(), "/data/games/Tarvessin Vennmarch");
    await until("status reload", async () => app.sent("game_status").length >= statusCalls + 3);
    await app.shot("settings-launcher-custom-dir-en");

    await dialog.locator("[data-action=reset-dir]").click();
    const reset = await nextSave(app, "settings_set", 1);
    assert.deepEqual(reset.settings.installDirs, {});
    await until(
      "reset link gone",
      async () => (await dialog.locator("[data-action=reset-dir]").count()) === 0,
    );
    assert.equal(await dialog.locator("[data-field=dir]").inputValue(), DIRS.orvalde);

    // The first game's default folder, in other letter case, is not the second game's to take.
    statusCalls = app.sent("game_status").length;
    await dialog.locator("[data-action=browse]").click();
    await until("the taken toast", async () => (await toastTexts(app)).includes(tx("settings.dirTaken")));
    await app.settled();
    assert.equal(app.sent("settings_set").length, 2, "nothing stored");
    assert.equal(app.sent("game_status").length, statusCalls, "no reload");
    assert.equal(await dialog.locator("[data-field=dir]").inputValue(), DIRS.orvalde);
    await app.shot("settings-dir-taken-en");
  });
});

// ---- the first game's graphics -----------------------------------------------------------------

describe("first game's graphics panel", () => {
  it("sends the whole record once for every kind of change", async () => {
    const shell = settingsShell();
    const app = await open(shell);
    const dialog = await openSettings(app);
    await showTab(dialog, "settings.tabGraphics");
    await until("graphics read", async () => app.sent("graphics_get").length === 1);
    await changesSendWholeRecords(app, dialog, shell, "graphics_set", "graphics", "graphics", [
      {
        what: "display mode",
        act: (app, d) => choose(app, d, "mode", tx("graphics.modes.2")),
        patch: { mode: 2 },
      },
      {
        what: "render scale",
        act: (app, d) => choose(app, d, "renderScale", "80%"),
        patch: { renderScale: 0.8 },
      },
      { what: "view distance", act: (app, d) => choose(app, d, "far", "300 m"), patch: { far: 300 } },
      {
        what: "driver",
        act: (app, d) => choose(app, d, "driver", tx("graphics.driverOld")),
        patch: { driver: "opengl3" },
      },
      { what: "frame limit", act: (app, d) => choose(app, d, "maxFps", "60"), patch: { maxFps: 60 } },
      {
        what: "a switch",
        act: (app, d) => d.locator("[data-field=renderThread]").click(),
        patch: { renderThread: false },
      },
      {
        what: "low settings",
        act: (app, d) => d.locator("[data-action=low]").click(),
        patch: { renderScale: 0.7, msaa: 0, fxaa: true, shadows: 0, far: 300, effects: 1, cel: 0 },
      },
      {
        what: "defaults keep the display mode",
        act: (app, d) => d.locator("[data-action=defaults]").click(),
        patch: { ...GRAPHICS_DEFAULT, mode: 2 },
      },
    ]);
  });

  it("puts the old value back with one toast when the save is refused", async () => {
    const shell = settingsShell();
    const app = await open(shell);
    const dialog = await openSettings(app);
    await showTab(dialog, "settings.tabGraphics");
    await until("graphics read", async () => app.sent("graphics_get").length === 1);
    await refusalsRestore(app, shell, {
      act: () => choose(app, dialog, "shadows", tx("graphics.shadowSteps.4")),
      restored: async () => (await textOf(dialog, "shadows")) === tx("graphics.shadowSteps.3"),
      shotName: "settings-graphics-refused",
    });
    assert.equal(app.sent("graphics_set").length, FAILURES.length);
  });

  it("locks the folder and the region while a job runs, not the graphics", async () => {
    const shell = settingsShell({
      settings: { installDir: "/data/Tarvessin Glimmerdale" },
      statuses: { glimmerdale: { installed: "1.4.1", playable: true, download: 120 * 2 ** 20 } },
      extra: { game_update: () => new Promise(() => {}) },
    });
    const app = await open(shell);
    const button = app.page.locator('[data-test="main-button"]');
    await until("update offered", async () => (await button.getAttribute("data-state")) === "update");
    await button.click();
    await until("job running", async () => (await button.getAttribute("data-state")) === "working");
    const dialog = await openSettings(app);
    for (const sel of ["[data-action=browse]", "[data-action=reset-dir]", "[data-field=region]"])
      assert.equal(await dialog.locator(sel).isDisabled(), true, sel);
    for (const f of ["hideOnPlay", "language"])
      assert.equal(await dialog.locator(`[data-field=${f}]`).isDisabled(), false, f);
    await app.shot("settings-launcher-job-en");
    await showTab(dialog, "settings.tabGraphics");
    assert.equal(await dialog.locator("[data-field=mode]").isDisabled(), false);
    assert.equal(await dialog.locator("[data-action=low]").isDisabled(), false);
  });

  it("locks the graphics while a launched game runs, not the launcher panel", async () => {
    const shell = settingsShell({ statuses: { glimmerdale: { installed: "1.4.2", playable: true } } });
    const app = await open(shell);
    const button = app.page.locator('[data-test="main-button"]');
    await until("ready", async () => (await button.getAttribute("data-state")) === "ready");
    await button.click();
    await until("game started", async () => app.sent("game_play").length === 1);
    const dialog = await openSettings(app);
    assert.equal(await dialog.locator("[data-action=browse]").isDisabled(), false);
    assert.equal(await dialog.locator("[data-field=region]").isDisabled(), false);
    await showTab(dialog, "settings.tabGraphics");
    await until("the playing notice", async () =>
      (await dialog.innerText()).includes(tx("graphics.playing")),
    );
    assert.ok(!(await dialog.innerText()).includes(tx("graphics.lead")));
    for (const f of [
      "mode",
      "driver",
      "renderScale",
      "maxFps",
      "shadows",
      "effects",
      "far",
      "msaa",
      "cel",
      "vsync",
      "fxaa",
      "renderThread",
    ])
      assert.equal(await dialog.locator(`[data-field=${f}]`).isDisabled(), true, f);
    for (const a of ["low", "defaults"])
      assert.equal(await dialog.locator(`[data-action=${a}]`).isDisabled(), true, a);
    await app.shot("settings-graphics-playing-en");
  });
});
