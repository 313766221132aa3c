// The main screen against a scripted fake shell: every state of the main button, a whole install,
// cancel, the refusal toasts, play and the crash hint, the More menu, the install dialog's space
// rule, the picker with the backdrop, and the page outside the shell. Screenshots of every state in
// English and Arabic go to the harness's shot folder for review.
//
// One page per language serves every scene: the fake shell is rescripted and the page reloaded,
// which starts the page afresh at a fraction of the cost of a new browser context.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { DEFAULT_DIRS as DIRS, defaultHandlers, notInstalled as published, openPage } from "./harness.mjs";

// Only for what the page itself does after a time (the offline warning stands before the game starts).
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

const texts = (code) =>
  JSON.parse(readFileSync(new URL(`../../src/locales/${code}.json`, import.meta.url), "utf8"));
const TEXTS = { en: texts("en"), ar: texts("ar") };

// The text of a key with its placeholders filled, as the page shows it.
function text(locale, key, params = {}) {
  const found = key.split(".").reduce((o, k) => o?.[k], TEXTS[locale]);
  assert.equal(typeof found, "string", `no ${locale} text for ${key}`);
  return found.replace(/\{(\w+)\}/g, (_, name) => String(params[name]));
}
const tx = (key, params) => text("en", key, params);

function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function until(what, check, timeout = 20_000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last === true) return;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end)
      assert.fail(`${what}: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const GIB = 2 ** 30;
const MIB = 2 ** 20;

const notInstalled = (game, over = {}) => ({
  ...published(game),
  remoteBuilt: "2026-03-14",
  download: 3 * GIB + 300 * MIB,
  disk: 5 * GIB,
  ...over,
});
const installed = (game, over = {}) =>
  notInstalled(game, { installed: "1.4.2", playable: true, download: 0, ...over });
const unreachable = { remote: null, remoteBuilt: null, download: 0, disk: 0 };

const STATES = {
  install: notInstalled("glimmerdale"),
  update: installed("glimmerdale", { installed: "1.4.1", download: 120 * MIB }),
  ready: installed("glimmerdale"),
  offline: notInstalled("glimmerdale", {
    ...unreachable,
    error: "error sending request: connection refused",
  }),
  soon: notInstalled("glimmerdale", { ...unreachable, error: "not-published" }),
};

// The fake shell of one page: games answer from `statuses`, settings from `settings`, and any
// command from `on` first; `scene` replaces all three before the page is reloaded.
function fakeShell() {
  const shell = { statuses: {}, settings: {}, on: {} };
  const fallback = {
    ...defaultHandlers(),
    settings_get: () => [shell.settings, DIRS],
    settings_set: ({ settings }) => {
      shell.settings = settings;
      return null;
    },
    game_status: ({ game }) => shell.statuses[game],
    disk_free: () => 200 * GIB,
  };
  shell.handlers = Object.fromEntries(
    Object.keys(fallback).map((cmd) => [cmd, (args) => (shell.on[cmd] ?? fallback[cmd])(args)]),
  );
  return shell;
}

const mainButton = (app) => app.page.locator('[data-test="main-button"]');
const statusLine = (app) => app.page.locator('[data-test="status-line"]');
const dialog = (app) => app.page.getByRole("dialog");
const figure = async (app, name) => (await dialog(app).locator(`[data-test="${name}"]`).innerText()).trim();

async function waitState(app, state) {
  await until(
    `main button in state ${state}`,
    async () => (await mainButton(app).getAttribute("data-state")) === state,
  );
}
const toastTitles = (app) => app.page.locator("[data-slot=title]").allInnerTexts();
async function waitToast(app, title) {
  await until(
    `toast "${title}"`,
    async () => (await toastTitles(app)).includes(title) || (await toastTitles(app)),
  );
}

for (const locale of ["en", "ar"]) {
  describe(`main screen in ${locale}`, () => {
    const t = (key, params) => text(locale, key, params);
    const shell = fakeShell();
    let app;
    let mark = 0;
    // The commands of the current scene only.
    const sent = (cmd) => app.calls.slice(mark).filter((c) => c.cmd === cmd);

    before(async () => {
      scene({});
      app = await openPage({ handlers: shell.handlers });
    });
    after(() => app.close());

    function scene({ game = "glimmerdale", statuses = {}, on = {}, settings = {} }) {
      shell.statuses = {
        glimmerdale: STATES.install,
        orvalde: notInstalled("orvalde"),
        "orvalde-test": notInstalled("orvalde-test"),
        ...statuses,
      };
      shell.settings = {
        installDir: null,
        installDirs: {},
        game,
        hideOnPlay: true,
        locale,
        region: "direct",
        ...settings,
      };
      shell.on = on;
    }
    async function start(setup) {
      scene(setup);
      mark = app?.calls.length ?? 0;
      if (app) await app.page.reload();
    }
    // A job that ends when the test says so, and a status reload after it that answers only when
    // the test lets it.
    function heldReload() {
      const job = deferred();
      const reload = deferred();
      let ended = false;
      const on = {
        game_update: () => job.promise.then(() => ((ended = true), null)),
        game_status: ({ game }) =>
          ended ? reload.promise.then(() => shell.statuses[game]) : shell.statuses[game],
      };
      return { job, reload, on, jobDone: () => ended };
    }
    async function openInstallDialog() {
      await waitState(app, "install");
      await mainButton(app).click();
      await dialog(app).waitFor();
    }

    describe("main button", () => {
      const table = [
        {
          state: "install",
          label: "game.install",
          line: () => t("game.needInstall", { size: "3.3 GB", disk: "5 GB" }),
        },
        {
          state: "update",
          label: "game.update",
          line: () => t("game.needUpdate", { from: "1.4.1", to: "1.4.2", size: "120 MB" }),
        },
        { state: "ready", label: "game.play", line: () => t("game.ready", { v: "1.4.2" }) },
        { state: "offline", label: "game.retry", line: () => t("game.offline") },
        { state: "soon", label: "game.soon", line: () => t("game.soonLine"), disabled: true },
      ];
      for (const row of table) {
        it(`shows ${row.state}`, async () => {
          await start({ statuses: { glimmerdale: STATES[row.state] } });
          await waitState(app, row.state);
          assert.equal(await app.page.getAttribute("html", "dir"), locale === "ar" ? "rtl" : "ltr");
          assert.equal((await mainButton(app).innerText()).trim(), t(row.label));
          if (locale === "en") assert.equal((await statusLine(app).innerText()).trim(), row.line());
          assert.equal(await mainButton(app).isDisabled(), !!row.disabled);
          await app.shot(`main-${row.state}-${locale}`);
        });
      }

      it("fills the product title with the page's one gold gradient", async () => {
        await start({ statuses: { glimmerdale: STATES.ready } });
        await waitState(app, "ready");
        const title = app.page.getByRole("heading", { level: 1 });
        assert.equal(
          await title.getAttribute("class").then((c) => c.split(/\s+/).includes("title-gold")),
          true,
        );
        const look = await title.evaluate((e) => {
          const s = getComputedStyle(e);
          return {
            image: s.backgroundImage,
            clip: s.backgroundClip || s.webkitBackgroundClip,
            filter: s.filter,
          };
        });
        assert.match(look.image, /rgb\(252, 211, 77\).*rgb\(245, 158, 11\) 55%.*rgb\(217, 119, 6\)/);
        assert.equal(look.clip, "text");
        assert.match(look.filter, /drop-shadow/);
      });

      // The veils themselves are drawn with the pictures (backdrop.test.mjs checks them).
      it("gives the root and no element that sets its own direction a background picture", async () => {
        await start({ statuses: { glimmerdale: STATES.ready } });
        await waitState(app, "ready");
        const painted = await app.page.evaluate(() =>
          [document.documentElement, ...document.querySelectorAll("[dir]")]
            .filter((e) => getComputedStyle(e).backgroundImage !== "none")
            .map((e) => e.tagName),
        );
        assert.deepEqual(painted, []);
      });

      it("shows loading with a spinner while the first status is on its way", async () => {
        const never = deferred();
        await start({ on: { game_status: () => never.promise } });
        await waitState(app, "loading");
        assert.equal(await mainButton(app).isDisabled(), true);
        assert.equal((await statusLine(app).innerText()).trim(), t("game.checking"));
        await app.shot(`main-loading-${locale}`);
      });

      if (locale === "en") {
        it("install opens the dialog, update runs an update, retry reloads", async () => {
          await start({});
          await openInstallDialog();
          assert.equal(sent("game_update").length, 0);

          const job = deferred();
          await start({ statuses: { glimmerdale: STATES.update }, on: { game_update: () => job.promise } });
          await waitState(app, "update");
          await mainButton(app).click();
          await waitState(app, "working");
          assert.deepEqual(
            sent("game_update").map((c) => c.args),
            [{ game: "glimmerdale", repair: false }],
          );
          job.resolve(null);

          await start({ statuses: { glimmerdale: STATES.offline } });
          await waitState(app, "offline");
          const before = sent("game_status").length;
          shell.statuses.glimmerdale = STATES.ready;
          await mainButton(app).click();
          await waitState(app, "ready");
          assert.equal(sent("game_status").length, before + 3);
        });
      }
    });

    describe("install", () => {
      it("goes from install through every phase to ready", async () => {
        const job = deferred();
        await start({ on: { game_update: () => job.promise } });
        await openInstallDialog();
        await until("free space", async () => (await figure(app, "free")) !== "—");
        if (locale === "en") {
          assert.equal(await figure(app, "need"), "5 GB");
          assert.equal(await figure(app, "download"), "3.3 GB");
          assert.equal(await figure(app, "free"), "200 GB");
        }
        assert.equal(await dialog(app).locator('[data-test="install-dir"]').inputValue(), DIRS.glimmerdale);
        await app.shot(`install-dialog-${locale}`);
        await dialog(app).locator('[data-test="install-start"]').click();
        await waitState(app, "working");
        await until("dialog closed", async () => (await dialog(app).count()) === 0);
        assert.deepEqual(
          sent("game_update").map((c) => c.args),
          [{ game: "glimmerdale", repair: false }],
        );

        // Before the first event the first phase shows, with a bar that runs without a value.
        assert.equal((await statusLine(app).innerText()).trim(), t("phase.manifest"));
        const runsWithoutValue = async () =>
          (await app.page.locator('[data-test="progress"] [data-state="indeterminate"]').count()) > 0;
        assert.equal(await runsWithoutValue(), true);
        await app.shot(`job-start-${locale}`);

        const total = 3 * GIB + 300 * MIB;
        const steps = [
          ["manifest", { phase: "manifest", done: 0, total: 0, rate: 0 }, () => t("phase.manifest"), ""],
          ["scan", { phase: "scan", done: 100 * MIB, total: 400 * MIB, rate: 0 }, () => t("phase.scan"), ""],
          [
            "download",
            { phase: "download", done: 1 * GIB, total, rate: 10 * MIB },
            () => `${t("phase.download")} 1 GB / 3.3 GB`,
            `10 MB/s · ${t("time.minutes", { n: 3 })}`,
          ],
          ["apply", { phase: "apply", done: 2 * GIB, total: 5 * GIB, rate: 0 }, () => t("phase.apply"), ""],
          ["done", { phase: "done", done: 5 * GIB, total: 5 * GIB, rate: 0 }, () => t("phase.done"), ""],
        ];
        for (const [phase, payload, line, rate] of steps) {
          await app.emit("game://progress", payload);
          if (locale === "en") {
            await until(
              `line for ${phase}`,
              async () => (await statusLine(app).innerText()).trim() === line(),
            );
            const rateText = app.page.locator('[data-test="rate"]');
            assert.equal((await rateText.count()) ? (await rateText.innerText()).trim() : "", rate);
          } else {
            await until(`line for ${phase}`, async () =>
              (await statusLine(app).innerText()).includes(t(`phase.${phase}`)),
            );
          }
          assert.equal(await runsWithoutValue(), payload.total === 0, `bar in ${phase}`);
          // The job can be stopped in every phase but the one that writes the files.
          assert.equal(await mainButton(app).isDisabled(), phase === "apply", `cancel in ${phase}`);
          await app.shot(`job-${phase}-${locale}`);
        }

        shell.statuses.glimmerdale = STATES.ready;
        job.resolve(null);
        await waitState(app, "ready");
        assert.equal((await statusLine(app).innerText()).trim(), t("game.ready", { v: "1.4.2" }));
        const version = (await app.page.locator('[data-test="version-line"]').innerText()).trim();
        if (locale === "en")
          assert.equal(
            version,
            `${tx("game.latest", { v: "1.4.2" })} · March 14, 2026 · ${DIRS.glimmerdale}`,
          );
        else assert.ok(version.endsWith(DIRS.glimmerdale), version);
        await app.shot(`job-finished-${locale}`);
        assert.deepEqual(app.consoleErrors, []);
      });

      if (locale === "en") {
        it("cancel stops the job and says so", async () => {
          const job = deferred();
          await start({
            on: { game_update: () => job.promise, game_cancel: () => (job.reject("cancelled"), null) },
          });
          await openInstallDialog();
          await dialog(app).locator('[data-test="install-start"]').click();
          await waitState(app, "working");
          await app.emit("game://progress", { phase: "download", done: 10, total: 100, rate: 5 });
          assert.equal((await mainButton(app).innerText()).trim(), tx("game.cancel"));
          await mainButton(app).click();
          await waitToast(app, tx("errors.cancelled"));
          await waitState(app, "install");
          assert.equal(sent("game_cancel").length, 1);
          await app.shot("toast-cancelled-en");
        });

        it("shows the job until the status after it is known", async () => {
          const { job, reload, on, jobDone } = heldReload();
          await start({ statuses: { glimmerdale: STATES.update }, on });
          await waitState(app, "update");
          await mainButton(app).click();
          await waitState(app, "working");
          await app.emit("game://progress", { phase: "done", done: 1, total: 1, rate: 0 });
          shell.statuses.glimmerdale = STATES.ready;
          job.resolve();
          await until("reload after the job sent", jobDone);
          await app.settled();
          assert.equal(await mainButton(app).getAttribute("data-state"), "working");
          assert.equal((await statusLine(app).innerText()).trim(), tx("phase.done"));
          reload.resolve();
          await waitState(app, "ready");
        });

        it("a job holds the picker", async () => {
          const job = deferred();
          await start({ statuses: { glimmerdale: STATES.update }, on: { game_update: () => job.promise } });
          await waitState(app, "update");
          await mainButton(app).click();
          await waitState(app, "working");
          assert.equal(await app.page.locator('[data-game="orvalde"]').isDisabled(), true);
          assert.equal(await app.page.locator('[data-game="glimmerdale"]').isDisabled(), false);
          job.resolve(null);
          await waitState(app, "update");
          assert.equal(await app.page.locator('[data-game="orvalde"]').isDisabled(), false);
        });

        it("busy and in-use end in their toasts", async () => {
          await start({
            statuses: { glimmerdale: STATES.update },
            on: { game_update: () => Promise.reject("busy") },
          });
          await waitState(app, "update");
          await mainButton(app).click();
          await waitToast(app, tx("errors.busy"));
          await waitState(app, "update");
          await app.shot("toast-busy-en");

          await start({
            statuses: { glimmerdale: STATES.ready },
            on: { game_play: () => Promise.reject("in-use: playing") },
          });
          await waitState(app, "ready");
          await mainButton(app).click();
          await waitToast(app, tx("errors.inUse"));
          await until("button free again", async () => !(await mainButton(app).isDisabled()));
          await app.shot("toast-in-use-en");
        });
      }
    });

    describe("play", () => {
      it("holds the game and the button from Play until the game has started", async () => {
        const { job, reload, on, jobDone } = heldReload();
        await start({ statuses: { glimmerdale: STATES.ready }, on });
        await waitState(app, "ready");
        shell.statuses.glimmerdale = installed("glimmerdale", { remote: "1.5.0", download: 10 * MIB });
        await mainButton(app).click();
        await waitState(app, "working");
        assert.equal(await app.page.locator('[data-game="orvalde"]').isDisabled(), true);
        shell.statuses.glimmerdale = installed("glimmerdale", { installed: "1.5.0", remote: "1.5.0" });
        job.resolve();
        await until("reload after the update sent", jobDone);
        await app.settled();
        // The reload is on its way: the job still shows, another game cannot be picked and the
        // button takes no press.
        assert.equal(await mainButton(app).getAttribute("data-state"), "working");
        assert.equal(await mainButton(app).isDisabled(), true);
        assert.equal(await app.page.locator('[data-game="orvalde"]').isDisabled(), true);
        await app.page.locator('[data-game="orvalde"]').click({ force: true });
        await mainButton(app).click({ force: true });
        await app.shot(`play-after-update-${locale}`);
        reload.resolve();
        await until("game started", async () => sent("game_play").length === 1);
        await app.settled();
        assert.deepEqual(
          sent("game_play").map((c) => c.args),
          [{ game: "glimmerdale" }],
        );
        assert.equal(sent("game_update").length, 1);
        assert.equal(
          await app.page.locator('[data-game="glimmerdale"]').getAttribute("aria-selected"),
          "true",
        );
      });

      it("keeps the hero in place when a download starts", async () => {
        const job = deferred();
        await start({ on: { game_update: () => job.promise } });
        await openInstallDialog();
        const hero = app.page.locator('[data-test="kicker"]');
        const idle = await hero.boundingBox();
        await dialog(app).locator('[data-test="install-start"]').click();
        await until("dialog closed", async () => (await dialog(app).count()) === 0);
        await waitState(app, "working");
        const before = await hero.boundingBox();
        await app.emit("game://progress", {
          phase: "download",
          done: 1 * GIB,
          total: 3 * GIB,
          rate: 10 * MIB,
        });
        await app.page.locator('[data-test="rate"]').waitFor();
        const during = await hero.boundingBox();
        job.resolve(null);
        await waitState(app, "install");
        const after = await hero.boundingBox();
        assert.deepEqual([before.y, during.y, after.y], [idle.y, idle.y, idle.y]);
      });

      it("lets the offline warning be read before the window hides for the game", async () => {
        for (const hideOnPlay of [true, false]) {
          await start({
            settings: { hideOnPlay },
            statuses: { glimmerdale: installed("glimmerdale", { ...unreachable, error: "timeout" }) },
          });
          await waitState(app, "ready");
          await mainButton(app).click();
          await waitToast(app, t("game.playOffline"));
          if (hideOnPlay) {
            await pause(1_000);
            assert.equal(sent("game_play").length, 0, "the game waits while the warning stands");
            assert.equal(await app.page.locator('[data-game="orvalde"]').isDisabled(), true);
            await app.shot(`play-offline-warning-${locale}`);
          }
          await until("game started", async () => sent("game_play").length === 1);
        }
      });

      it("starts the game, hides nothing, and hints at a crash after a quick non-zero exit", async () => {
        await start({ statuses: { glimmerdale: STATES.ready } });
        await waitState(app, "ready");
        const before = sent("game_status").length;
        await mainButton(app).click();
        await until("game started", async () => sent("game_play").length === 1);
        assert.deepEqual(sent("game_play")[0].args, { game: "glimmerdale" });
        const order = app.calls.slice(mark).map((c) => c.cmd);
        assert.ok(
          sent("game_status").length >= before + 3 &&
            order.lastIndexOf("game_status") < order.indexOf("game_play"),
          "reloaded before starting",
        );
        // While the game runs the button spins and the picker holds the game; the page stays as it is.
        await until("button busy", () => mainButton(app).isDisabled());
        assert.equal(await app.page.locator('[data-game="orvalde"]').isDisabled(), true);
        assert.equal(await statusLine(app).isVisible(), true);
        assert.ok(!sent("plugin:window|minimize").length && !sent("plugin:window|close").length);
        await app.shot(`playing-${locale}`);

        await app.emit("game://closed", { code: -1, seconds: 4 });
        await waitToast(app, t("game.crashed"));
        const desc = await app.page.locator("[data-slot=description]").allInnerTexts();
        assert.ok(
          desc.some((d) => d.includes("0xFFFFFFFF")),
          desc.join("|"),
        );
        await waitState(app, "ready");
        assert.equal(await mainButton(app).isDisabled(), false);
        await app.shot(`crash-toast-${locale}`);
        await app.page.getByRole("button", { name: t("game.openLogs") }).click();
        await until("logs opened", async () => sent("game_open_logs").length === 1);
      });

      if (locale === "en") {
        it("a clean exit, a long run or an unknown code shows no hint", async () => {
          await start({ statuses: { glimmerdale: STATES.ready } });
          await waitState(app, "ready");
          for (const closed of [
            { code: 0, seconds: 3 },
            { code: 1, seconds: 300 },
            { code: null, seconds: 1 },
          ]) {
            await mainButton(app).click();
            await until("game started", () => mainButton(app).isDisabled());
            await app.emit("game://closed", closed);
            await until("game ended", async () => !(await mainButton(app).isDisabled()));
          }
          await app.settled();
          assert.ok(!(await toastTitles(app)).includes(tx("game.crashed")));
        });

        it("a crash of a game without graphics settings resets quietly", async () => {
          await start({ game: "orvalde", statuses: { orvalde: installed("orvalde") } });
          await waitState(app, "ready");
          await mainButton(app).click();
          await until("game started", () => mainButton(app).isDisabled());
          await app.emit("game://closed", { code: 3, seconds: 1 });
          await until("game ended", async () => !(await mainButton(app).isDisabled()));
          await app.settled();
          assert.ok(!(await toastTitles(app)).includes(tx("game.crashed")));
        });

        it("updates first when a newer build is published", async () => {
          const job = deferred();
          await start({ statuses: { glimmerdale: STATES.ready }, on: { game_update: () => job.promise } });
          await waitState(app, "ready");
          shell.statuses.glimmerdale = installed("glimmerdale", { remote: "1.5.0", download: 10 * MIB });
          await mainButton(app).click();
          await waitToast(app, tx("game.updateBeforePlay", { v: "1.5.0" }));
          await waitState(app, "working");
          assert.equal(await mainButton(app).isDisabled(), false, "the update can be cancelled");
          shell.statuses.glimmerdale = installed("glimmerdale", { installed: "1.5.0", remote: "1.5.0" });
          job.resolve(null);
          await until("game started", async () => sent("game_play").length === 1);
        });

        it("starts the installed version when the feed cannot be read", async () => {
          await start({
            statuses: { glimmerdale: installed("glimmerdale", { ...unreachable, error: "timeout" }) },
          });
          await waitState(app, "ready");
          await mainButton(app).click();
          await waitToast(app, tx("game.playOffline"));
          await until("game started", async () => sent("game_play").length === 1);
        });
      }
    });

    describe("More menu", () => {
      async function openMenu() {
        await app.page.locator('[data-test="more"]').click();
        await app.page.getByRole("menu").waitFor();
      }

      it("offers repair and uninstall only for an installed game", async () => {
        await start({});
        await waitState(app, "install");
        await openMenu();
        assert.equal(await app.page.getByRole("menuitem").count(), 5);
        const item = (key) => app.page.getByRole("menuitem", { name: t(key) });
        assert.equal(await item("game.repair").getAttribute("data-disabled"), "");
        assert.equal(await item("game.uninstall").getAttribute("data-disabled"), "");
        assert.equal(await item("game.openDir").getAttribute("data-disabled"), null);
        await app.shot(`more-menu-not-installed-${locale}`);
        await item("game.openDir").click();
        await until("folder opened", async () => sent("game_open_dir").length === 1);
      });

      if (locale === "en") {
        it("asks before uninstalling: No keeps the game, Yes removes it", async () => {
          let answer = "No";
          await start({
            statuses: { glimmerdale: STATES.ready },
            on: {
              "plugin:dialog|message": () => answer,
              game_uninstall: () => {
                shell.statuses.glimmerdale = STATES.install;
                return null;
              },
            },
          });
          await waitState(app, "ready");
          await openMenu();
          await app.shot("more-menu-en");
          await app.page.getByRole("menuitem", { name: tx("game.uninstall") }).click();
          await until("asked", async () => sent("plugin:dialog|message").length === 1);
          assert.deepEqual(sent("plugin:dialog|message")[0].args, {
            message: tx("game.uninstallAsk"),
            title: tx("game.uninstall"),
            kind: "warning",
            buttons: "YesNo",
          });
          await app.settled();
          assert.equal(sent("game_uninstall").length, 0);
          await waitState(app, "ready");

          answer = "Yes";
          await openMenu();
          await app.page.getByRole("menuitem", { name: tx("game.uninstall") }).click();
          await until("uninstalled", async () => sent("game_uninstall").length === 1);
          assert.deepEqual(sent("game_uninstall")[0].args, { game: "glimmerdale" });
          await waitState(app, "install");
        });

        it("a failed uninstall question ends in a toast", async () => {
          await start({
            statuses: { glimmerdale: STATES.ready },
            on: { "plugin:dialog|message": () => Promise.reject("dialog unavailable") },
          });
          await waitState(app, "ready");
          await openMenu();
          await app.page.getByRole("menuitem", { name: tx("game.uninstall") }).click();
          await waitToast(app, tx("errors.generic"));
          const desc = await app.page.locator("[data-slot=description]").allInnerTexts();
          assert.ok(desc.includes("dialog unavailable"), desc.join("|"));
          assert.equal(sent("game_uninstall").length, 0);
        });

        it("repair runs a repair and says so", async () => {
          await start({ statuses: { glimmerdale: STATES.ready } });
          await waitState(app, "ready");
          await openMenu();
          await app.page.getByRole("menuitem", { name: tx("game.repair") }).click();
          await waitToast(app, tx("game.repaired"));
          assert.deepEqual(
            sent("game_update").map((c) => c.args),
            [{ game: "glimmerdale", repair: true }],
          );
        });
      }
    });

    describe("install dialog", () => {
      // 4,000,000,000 bytes need 512 MiB more; exactly that is enough, one byte less is not.
      const NEED = 4_000_000_000;
      for (const [free, low] of [
        [NEED + 536_870_912, false],
        [NEED + 536_870_911, true],
      ]) {
        it(`with ${free} bytes free is ${low ? "too full" : "fine"}`, async () => {
          await start({
            statuses: { glimmerdale: notInstalled("glimmerdale", { disk: NEED }) },
            on: { disk_free: ({ dir }) => (dir === DIRS.glimmerdale ? free : null) },
          });
          await openInstallDialog();
          await until("free space", async () => (await figure(app, "free")) !== "—");
          assert.equal(await dialog(app).locator('[data-test="low"]').count(), low ? 1 : 0);
          assert.equal(await dialog(app).locator('[data-test="install-start"]').isDisabled(), low);
          const freeClass = await dialog(app).locator('[data-test="free"]').getAttribute("class");
          assert.equal(freeClass.includes("text-error"), low);
          if (low) await app.shot(`install-dialog-low-${locale}`);
        });
      }

      if (locale === "en") {
        it("shows a dash for every figure it lacks", async () => {
          const table = [
            // disk, download, free answer, need text, download text, free text, too full
            [0, 0, 0, "—", "—", "0 B", false],
            [5 * GIB, 0, null, "5 GB", "—", "—", false],
            [5 * GIB, 1024, 0, "5 GB", "1 KB", "0 B", true],
          ];
          for (const [disk, download, free, needText, downloadText, freeText, low] of table) {
            await start({
              statuses: { glimmerdale: notInstalled("glimmerdale", { disk, download }) },
              on: { disk_free: () => free },
            });
            await openInstallDialog();
            await until("free space read", async () => sent("disk_free").length === 1);
            await until(`figures for ${disk}/${download}/${free}`, async () => {
              const got = [
                await figure(app, "need"),
                await figure(app, "download"),
                await figure(app, "free"),
              ];
              return JSON.stringify(got) === JSON.stringify([needText, downloadText, freeText]) || got;
            });
            assert.equal(await dialog(app).locator('[data-test="low"]').count(), low ? 1 : 0);
            assert.equal(await dialog(app).locator('[data-test="install-start"]').isDisabled(), low);
          }
        });

        it("keeps the free space of the folder shown when an older answer comes late", async () => {
          const slow = deferred();
          await start({
            on: {
              "plugin:dialog|open": () => "/mnt/big",
              disk_free: ({ dir }) => (dir === DIRS.glimmerdale ? slow.promise : 900 * GIB),
            },
          });
          await openInstallDialog();
          await until("first read", async () => sent("disk_free").length === 1);
          await dialog(app)
            .getByRole("button", { name: tx("settings.browse") })
            .click();
          await until("the new folder's figure", async () => (await figure(app, "free")) === "900 GB");
          slow.resolve(1024);
          await app.settled();
          assert.equal(await figure(app, "free"), "900 GB");
        });

        it("reads the free space at every opening and follows a new folder", async () => {
          await start({ on: { "plugin:dialog|open": () => "/mnt/big" } });
          for (let i = 1; i <= 2; i++) {
            await openInstallDialog();
            await until(`read ${i}`, async () => sent("disk_free").length === i);
            await app.page.getByRole("button", { name: tx("install.cancel") }).click();
            await until("closed", async () => (await dialog(app).count()) === 0);
          }
          await openInstallDialog();
          const box = dialog(app).locator('[data-test="install-dir"]');
          assert.equal(await dialog(app).locator('[data-test="reset-dir"]').count(), 0);
          await dialog(app)
            .getByRole("button", { name: tx("settings.browse") })
            .click();
          const chosen = "/mnt/big/Tarvessin Glimmerdale";
          await until("new folder", async () => (await box.inputValue()) === chosen);
          await until("read for the new folder", async () => sent("disk_free").at(-1).args.dir === chosen);
          assert.equal(shell.settings.installDir, chosen);
          await dialog(app).locator('[data-test="reset-dir"]').click();
          await until("default folder", async () => (await box.inputValue()) === DIRS.glimmerdale);
          assert.equal(shell.settings.installDir, null);
        });

        it("refuses a folder another game uses", async () => {
          await start({ on: { "plugin:dialog|open": () => DIRS.orvalde } });
          await openInstallDialog();
          await dialog(app)
            .getByRole("button", { name: tx("settings.browse") })
            .click();
          await waitToast(app, tx("settings.dirTaken"));
          assert.equal(sent("settings_set").length, 0);
        });
      }
    });

    describe("picker and backdrop", () => {
      it("change with the game, in the picker's order", async () => {
        await start({ statuses: { orvalde: installed("orvalde") } });
        await waitState(app, "install");
        const tabs = app.page.getByRole("tab");
        assert.deepEqual(await tabs.evaluateAll((els) => els.map((e) => e.dataset.game)), [
          "orvalde",
          "orvalde-test",
          "glimmerdale",
        ]);
        assert.equal(
          await app.page.locator('[data-game="glimmerdale"]').getAttribute("aria-selected"),
          "true",
        );
        const shots = () => app.page.locator(".backdrop").evaluate((e) => e.dataset.shots.split(" "));
        const shown = () => app.page.locator(".backdrop").evaluate((e) => [e.dataset.shown]);
        assert.equal((await shots()).length, 3);
        assert.deepEqual(await shown(), ["/bg/glimmerdale-meadows.webp"]);
        // The picture is drawn over the whole window, opaque, not left to the page's background.
        await until("backdrop painted", () =>
          app.page.locator(".backdrop canvas").evaluate((c) => {
            if (c.width !== c.clientWidth || c.height !== c.clientHeight) return false;
            const ctx = c.getContext("2d");
            const at = (x, y) => ctx.getImageData(x, y, 1, 1).data[3];
            return (
              at(0, 0) === 255 &&
              at(c.width >> 1, c.height >> 1) === 255 &&
              at(c.width - 1, c.height - 1) === 255
            );
          }),
        );
        // Each thumbnail is its game's first picture, drawn at the box's size in device pixels (a
        // full-size decode for each would hold 8 MiB), opaque to its corners' rounding.
        await until("thumbnails drawn", () =>
          tabs.evaluateAll((els) =>
            els.every((tab) => {
              const c = tab.querySelector("canvas");
              const scale = window.devicePixelRatio || 1;
              if (!c || c.width !== Math.round(c.clientWidth * scale)) return false;
              if (c.height !== Math.round(c.clientHeight * scale)) return false;
              return c.getContext("2d").getImageData(c.width >> 1, c.height >> 1, 1, 1).data[3] === 255;
            }),
          ),
        );
        assert.deepEqual(
          await tabs.evaluateAll((els) => els.map((e) => e.querySelector("canvas").dataset.src)),
          ["/bg/vennmarch-frontier.webp", "/bg/vennmarch-frontier.webp", "/bg/glimmerdale-meadows.webp"],
        );
        await app.shot(`picker-glimmerdale-${locale}`);

        // The current game again changes nothing.
        const asked = sent("game_status").length;
        await app.page.locator('[data-game="glimmerdale"]').click();
        await app.settled();
        assert.equal(sent("game_status").length, asked);
        assert.equal(sent("settings_set").length, 0);

        await app.page.locator('[data-game="orvalde"]').click();
        await waitState(app, "ready");
        assert.equal(await app.page.locator('[data-game="orvalde"]').getAttribute("aria-selected"), "true");
        assert.deepEqual(await shots(), ["/bg/vennmarch-frontier.webp"]);
        assert.equal(shell.settings.game, "orvalde");
        assert.equal(await app.page.locator('[data-test="link-register"]').count(), 1);

        await app.page.locator('[data-game="orvalde-test"]').click();
        await until(
          "test edition",
          async () =>
            (await app.page.locator('[data-game="orvalde-test"]').getAttribute("aria-selected")) === "true",
        );
        await waitState(app, "install");
        assert.equal(await app.page.locator('[data-test="link-site"]').count(), 1);
        assert.equal(await app.page.locator('[data-test="link-account"]').count(), 0);
        await app.shot(`picker-test-edition-${locale}`);
      });
    });
  });
}

describe("outside the shell", () => {
  it("explains itself and sends nothing", async () => {
    const app = await openPage({ shell: false });
    try {
      await until(
        "status line",
        async () => (await statusLine(app).innerText()).trim() === tx("errors.notShell"),
      );
      assert.equal((await mainButton(app).innerText()).trim(), tx("game.retry"));
      assert.equal(await mainButton(app).isDisabled(), true);
      assert.deepEqual(app.calls, []);
      await app.shot("not-shell-en");
    } finally {
      await app.close();
    }
  });
});
