// What the settings tests share: a fake shell whose settings, statuses and game settings records
// change as the page stores them, and the steps a player takes in the dialog.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after } from "node:test";
import { openPage, until } from "./harness.mjs";

export { until };

const TEXTS = {};
function texts(code) {
  TEXTS[code] ??= JSON.parse(
    readFileSync(new URL(`../../src/locales/${code}.json`, import.meta.url), "utf8"),
  );
  return TEXTS[code];
}

/** The text of a key in a language with its placeholders filled, as the page shows it. */
export function tx(key, params = {}, locale = "en") {
  const text = key.split(".").reduce((o, k) => o?.[k], texts(locale));
  assert.equal(typeof text, "string", `no ${locale} text for ${key}`);
  return text.replace(/\{(\w+)\}/g, (_, name) => String(params[name]));
}

export const DIRS = {
  glimmerdale: "/home/player/.local/share/Tarvessin Glimmerdale",
  orvalde: "/home/player/.local/share/Tarvessin Vennmarch",
  "orvalde-test": "/home/player/.local/share/Tarvessin Vennmarch Test",
};

// The records as the core answers them for files that do not exist yet.
export const GRAPHICS_DEFAULT = Object.freeze({
  mode: 1,
  vsync: true,
  maxFps: 0,
  renderScale: 1,
  msaa: 2,
  fxaa: false,
  shadows: 3,
  far: 1000,
  effects: 3,
  cel: 0,
  driver: "auto",
  renderThread: true,
});

export const ORVALDE_DEFAULT = Object.freeze({
  full: false,
  wide: 0,
  high: 0,
  driver: "auto",
  vsync: true,
  fpsCap: 0,
  shadows: 3,
  shadowQuality: 2,
  fx: 3,
  smooth: 2,
  renderScale: 4,
  range: 2,
  ssao: false,
  glow: false,
  weaponLight: 2,
  style: 0,
  brightness: 1,
  uiScale: 1.25,
  music: 1,
  effects: 1,
  musicOn: true,
  soundOn: true,
  classicMove: true,
  look: 1,
  invertY: false,
  lang: "",
  chatTranslate: true,
  helmet: true,
  tips: true,
  selfName: true,
  peerNames: true,
  selfGuard: true,
  peerGuards: true,
  lowHealth: true,
  hobble: true,
  askParty: true,
  askClan: true,
  askTrade: true,
  askGear: true,
  askSoul: true,
  askWhisper: true,
  askFriend: true,
  heraldHone: true,
  heraldBoss: true,
  heraldLoot: true,
});

const notInstalled = (game) => ({
  dir: DIRS[game],
  installed: null,
  remote: "1.4.2",
  remoteBuilt: "2026-03-14",
  download: 3 * 2 ** 30,
  disk: 5 * 2 ** 30,
  playable: false,
  error: null,
});

/**
 * A shell with stored launcher settings (a confirmed language and game), game statuses (each
 * row merged over "published, not installed"; an installed row downloads nothing) and the two
 * games' settings records. While `shell.refuse` holds an error text, both games' setters refuse
 * with it. `extra` handlers go over all of these.
 */
export function settingsShell({
  locale = "en",
  game = "glimmerdale",
  settings = {},
  statuses = {},
  graphics,
  orvalde,
  extra = {},
} = {}) {
  const shell = {
    settings: {
      installDir: null,
      installDirs: {},
      game,
      hideOnPlay: true,
      locale,
      region: "direct",
      ...settings,
    },
    graphics: structuredClone(graphics ?? GRAPHICS_DEFAULT),
    orvalde: structuredClone(orvalde ?? ORVALDE_DEFAULT),
  };
  const status = (id) => {
    const over = statuses[id] ?? {};
    return { ...notInstalled(id), ...(over.installed ? { download: 0 } : {}), ...over };
  };
  shell.handlers = {
    settings_get: () => [shell.settings, DIRS],
    settings_set: ({ settings: s }) => {
      shell.settings = s;
      return null;
    },
    game_status: ({ game: id }) => status(id),
    graphics_get: () => shell.graphics,
    graphics_set: ({ graphics: g }) => {
      if (shell.refuse) throw shell.refuse;
      shell.graphics = g;
      return null;
    },
    orvalde_get: () => shell.orvalde,
    orvalde_set: ({ settings: o }) => {
      if (shell.refuse) throw shell.refuse;
      shell.orvalde = o;
      return null;
    },
    ...extra,
  };
  return shell;
}

const opened = [];
/** Opens the page on a shell, in the launcher window's size unless told otherwise; every page
 * opened this way closes when the test file ends. */
export async function open(shell, options = {}) {
  const app = await openPage({
    handlers: shell?.handlers,
    viewport: { width: 1120, height: 680 },
    ...options,
  });
  opened.push(app);
  return app;
}
after(async () => {
  for (const app of opened) await app.close().catch(() => {});
});

/** Opens the dialog from the title bar's settings button; answers the dialog. */
export async function openSettings(app, locale = "en") {
  await app.page.locator(`header button[aria-label="${tx("settings.title", {}, locale)}"]`).click();
  const dialog = app.page.getByRole("dialog");
  await dialog.waitFor();
  return dialog;
}

/** Closes the dialog with its close button; answers once its overlay has gone. */
export async function closeSettings(app) {
  await app.page.locator("[data-slot=content] [data-slot=close]").click();
  await until("the dialog closed", async () => (await app.page.locator("[data-slot=overlay]").count()) === 0);
}

export async function showTab(dialog, key, locale = "en") {
  await dialog.getByRole("tab", { name: tx(key, {}, locale), exact: true }).click();
}

/** The label a select shows. */
export async function textOf(dialog, field) {
  return (await dialog.locator(`[data-field=${field}]`).innerText()).trim();
}

export async function switchOn(dialog, field) {
  return (await dialog.locator(`[data-field=${field}]`).getAttribute("aria-checked")) === "true";
}

/** Opens a select and answers its items' labels (the list stays open). */
export async function optionTexts(app, dialog, field) {
  await dialog.locator(`[data-field=${field}]`).click();
  const options = app.page.getByRole("option");
  await options.first().waitFor();
  return (await options.allInnerTexts()).map((s) => s.trim());
}

export async function choose(app, dialog, field, label) {
  await dialog.locator(`[data-field=${field}]`).click();
  await app.page.getByRole("option", { name: label, exact: true }).click();
}

/** The page's console errors, without the news feed's requests to outside hosts, which no name
 * server answers here. */
export function pageErrors(app) {
  return app.consoleErrors.filter((e) => !e.includes("net::ERR_NAME_NOT_RESOLVED"));
}

/** The titles and descriptions of the toasts on screen. */
export async function toastTexts(app) {
  const items = app.page.locator("[role=region] li");
  return (await items.locator("[data-slot=title], [data-slot=description]").allInnerTexts()).map((s) =>
    s.trim(),
  );
}

// ---- steps and checks shared by the tests -----------------------------------------------------

export const STORED_ORVALDE = {
  ...ORVALDE_DEFAULT,
  wide: 1024,
  high: 768,
  driver: "d3d11",
  shadows: 4,
  fpsCap: 2,
  brightness: 1.2,
  uiScale: 1.1,
  music: 0.4,
  effects: 0.65,
  soundOn: false,
  classicMove: false,
  look: 1.5,
  invertY: true,
  lang: "ru",
  helmet: false,
  askTrade: false,
  heraldLoot: false,
};

/** Waits for the next call of a setter and makes sure no second one follows once the page has taken
 * its answer; answers its args. */
export async function nextSave(app, cmd, before) {
  await until(`${cmd} number ${before + 1}`, async () => app.sent(cmd).length > before);
  await app.settled();
  const calls = app.sent(cmd);
  assert.equal(calls.length, before + 1, `${cmd} calls: ${JSON.stringify(calls.slice(before))}`);
  return calls[before].args;
}

/** Runs each change on one open page: every change sends one call with the whole record, which is
 * the record before the change with the change's fields put over it. */
export async function changesSendWholeRecords(app, dialog, shell, cmd, arg, record, rows) {
  for (const row of rows) {
    if (row.tab) await showTab(dialog, row.tab);
    const before = structuredClone(shell[record]);
    const count = app.sent(cmd).length;
    await row.act(app, dialog);
    const args = await nextSave(app, cmd, count);
    const patch = typeof row.patch === "function" ? row.patch(before) : row.patch;
    assert.deepEqual(args, { [arg]: { ...before, ...patch } }, row.what);
  }
}

export const FAILURES = [
  { error: "in-use: playing", title: "errors.inUse", description: null },
  {
    error: "Permission denied (os error 13)",
    title: "errors.generic",
    description: "Permission denied (os error 13)",
  },
];

/** A refused save shows its one toast and puts the control back, for each kind of refusal. The
 * toasts already standing are marked first, so that one leaving meanwhile changes nothing; a
 * toast draws its title and description in turn, so the check waits for the whole of it, and
 * again once whatever the refusal set off has run. */
export async function refusalsRestore(app, shell, { act, restored, shotName }) {
  const fresh = async () =>
    (
      await app.page
        .locator("[role=region] li:not([data-test-seen])")
        .locator("[data-slot=title], [data-slot=description]")
        .allInnerTexts()
    ).map((s) => s.trim());
  for (const row of FAILURES) {
    shell.refuse = row.error;
    await app.page
      .locator("[role=region] li")
      .evaluateAll((els) => els.forEach((el) => el.setAttribute("data-test-seen", "")));
    const want = row.description ? [tx(row.title), row.description] : [tx(row.title)];
    await act();
    await until(
      `the toast ${JSON.stringify(want)}`,
      async () => JSON.stringify(await fresh()) === JSON.stringify(want),
    );
    await until("the old value back", restored);
    await app.settled();
    assert.deepEqual(await fresh(), want, row.error);
    await app.shot(`${shotName}-${row.title.split(".")[1]}-en`);
  }
}
