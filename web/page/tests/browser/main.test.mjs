// The main screen against a scripted fake shell: every state of the main button, a whole install,
// cancel, the refusal toasts, play and the crash hint, the More menu, the install dialog's space
// rule, the picker with the backdrop, and the page outside the shell. Screenshots of every state in
// English and Arabic go to the harness's shot folder for review.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { DEFAULT_DIRS as DIRS, notInstalled as published, openPage, deferred, until } from "./harness.mjs";

const texts = (code) => JSON.parse(readFileSync(new URL(`../../src/locales/${code}.json`, import.meta.url), "utf8"));
const EN = texts("en");

// The English text of a key with its placeholders filled, as the page shows it.
function tx(key, params = {}) {
  const text = key.split(".").reduce((o, k) => o?.[k], EN);
  assert.equal(typeof text, "string", `no English text for ${key}`);
  return text.replace(/\{(\w+)\}/g, (_, name) => String(params[name]));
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

const STATES = {
  install: notInstalled("glimmerdale"),
  update: installed("glimmerdale", { installed: "1.4.1", download: 120 * MIB }),
  ready: installed("glimmerdale"),
  offline: notInstalled("glimmerdale", { remote: null, remoteBuilt: null, download: 0, disk: 0, error: "error sending request: connection refused" }),
  soon: notInstalled("glimmerdale", { remote: null, remoteBuilt: null, download: 0, disk: 0, error: "not-published" }),
};

// A shell whose games answer from `statuses` (changeable while the page runs) and whose settings
// name the language and the game.
function fakeShell({ locale = "en", game = "glimmerdale", statuses = {}, extra = {} } = {}) {
  const shell = {
    statuses: { glimmerdale: STATES.install, orvalde: notInstalled("orvalde"), "orvalde-test": notInstalled("orvalde-test"), ...statuses },
    settings: { installDir: null, installDirs: {}, game, hideOnPlay: true, locale, region: "direct" },
  };
  shell.handlers = {
    settings_get: () => [shell.settings, DIRS],
    settings_set: ({ settings }) => {
      shell.settings = settings;
      return null;
    },
    game_status: ({ game: id }) => shell.statuses[id],
    disk_free: () => 200 * GIB,
    self_update_check: () => null,
    ...extra,
  };
  return shell;
}

const opened = [];
async function open(shell, options = {}) {
  const app = await openPage({ handlers: shell.handlers, viewport: { width: 1120, height: 680 }, ...options });
  opened.push(app);
  return app;
}
after(async () => {
  for (const app of opened) await app.close().catch(() => {});
});

const mainButton = (app) => app.page.locator('[data-test="main-button"]');
const statusLine = (app) => app.page.locator('[data-test="status-line"]');

async function waitState(app, state) {
  await until(`main button in state ${state}`, async () => (await mainButton(app).getAttribute("data-state")) === state);
}
async function toastTitles(app) {
  return app.page.locator("[data-slot=title]").allInnerTexts();
}
async function waitToast(app, title) {
  await until(`toast "${title}"`, async () => (await toastTitles(app)).includes(title));
}

describe("main button", () => {
  const table = [
    { state: "install", label: "game.install", line: () => tx("game.needInstall", { size: "3.3 GB", disk: "5 GB" }) },
    { state: "update", label: "game.update", line: () => tx("game.needUpdate", { from: "1.4.1", to: "1.4.2", size: "120 MB" }) },
    { state: "ready", label: "game.play", line: () => tx("game.ready", { v: "1.4.2" }) },
    { state: "offline", label: "game.retry", line: () => tx("game.offline") },
    { state: "soon", label: "game.soon", line: () => tx("game.soonLine"), disabled: true },
  ];
  for (const row of table) {
    it(`shows ${row.state}`, async () => {
      for (const locale of ["en", "ar"]) {
        const app = await open(fakeShell({ locale, statuses: { glimmerdale: STATES[row.state] } }));
        await waitState(app, row.state);
        if (locale === "en") {
          assert.equal((await mainButton(app).innerText()).trim(), tx(row.label));
          assert.equal((await statusLine(app).innerText()).trim(), row.line());
          assert.equal(await mainButton(app).isDisabled(), !!row.disabled);
        } else {
          assert.equal(await app.page.getAttribute("html", "dir"), "rtl");
          assert.equal((await mainButton(app).innerText()).trim(), texts("ar").game[row.label.split(".")[1]]);
        }
        await app.shot(`main-${row.state}-${locale}`);
        await app.close();
      }
    });
  }

  it("shows loading with a spinner while the first status is on its way", async () => {
    for (const locale of ["en", "ar"]) {
      const never = deferred();
      const shell = fakeShell({ locale, extra: { game_status: () => never.promise } });
      const app = await open(shell);
      await waitState(app, "loading");
      assert.equal(await mainButton(app).isDisabled(), true);
      if (locale === "en") assert.equal((await statusLine(app).innerText()).trim(), tx("game.checking"));
      await app.shot(`main-loading-${locale}`);
      await app.close();
    }
  });

  it("install opens the dialog, update runs an update, retry reloads", async () => {
    let app = await open(fakeShell());
    await waitState(app, "install");
    await mainButton(app).click();
    await app.page.getByRole("dialog").waitFor();
    assert.equal(app.sent("game_update").length, 0);
    await app.close();

    const job = deferred();
    app = await open(fakeShell({ statuses: { glimmerdale: STATES.update }, extra: { game_update: () => job.promise } }));
    await waitState(app, "update");
    await mainButton(app).click();
    await waitState(app, "working");
    assert.deepEqual(app.sent("game_update").map((c) => c.args), [{ game: "glimmerdale", repair: false }]);
    job.resolve(null);
    await app.close();

    const shell = fakeShell({ statuses: { glimmerdale: STATES.offline } });
    app = await open(shell);
    await waitState(app, "offline");
    const before = app.sent("game_status").length;
    shell.statuses.glimmerdale = STATES.ready;
    await mainButton(app).click();
    await waitState(app, "ready");
    assert.equal(app.sent("game_status").length, before + 3);
  });
});

describe("a whole install", () => {
  it("goes from install through every phase to ready", async () => {
    for (const locale of ["en", "ar"]) {
      const job = deferred();
      const shell = fakeShell({ locale, extra: { game_update: () => job.promise } });
      const app = await open(shell);
      await waitState(app, "install");
      await mainButton(app).click();
      const dialog = app.page.getByRole("dialog");
      await dialog.waitFor();
      await until("free space", async () => (await dialog.locator('[data-test="free"]').innerText()).trim() !== "—");
      if (locale === "en") {
        assert.equal((await dialog.locator('[data-test="need"]').innerText()).trim(), "5 GB");
        assert.equal((await dialog.locator('[data-test="download"]').innerText()).trim(), "3.3 GB");
        assert.equal((await dialog.locator('[data-test="free"]').innerText()).trim(), "200 GB");
        assert.equal(await dialog.locator('[data-test="install-dir"]').inputValue(), DIRS.glimmerdale);
      }
      await app.shot(`install-dialog-${locale}`);
      await dialog.locator('[data-test="install-start"]').click();
      await waitState(app, "working");
      await until("dialog closed", async () => (await app.page.getByRole("dialog").count()) === 0);
      assert.deepEqual(app.sent("game_update").map((c) => c.args), [{ game: "glimmerdale", repair: false }]);

      // Before the first event the first phase shows, with a bar that runs without a value.
      if (locale === "en") assert.equal((await statusLine(app).innerText()).trim(), tx("phase.manifest"));
      const bar = app.page.locator('[data-test="progress"]');
      assert.equal(await bar.locator("[data-state=indeterminate]").count() > 0 || (await bar.getAttribute("data-state")) === "indeterminate", true);
      await app.shot(`job-manifest-${locale}`);

      const total = 3 * GIB + 300 * MIB;
      const steps = [
        ["manifest", { phase: "manifest", done: 0, total: 0, rate: 0 }, () => tx("phase.manifest"), ""],
        ["scan", { phase: "scan", done: 100 * MIB, total: 400 * MIB, rate: 0 }, () => tx("phase.scan"), ""],
        [
          "download",
          { phase: "download", done: 1 * GIB, total, rate: 10 * MIB },
          () => `${tx("phase.download")} 1 GB / 3.3 GB`,
          `10 MB/s · ${tx("time.minutes", { n: 3 })}`,
        ],
        ["apply", { phase: "apply", done: 2 * GIB, total: 5 * GIB, rate: 0 }, () => tx("phase.apply"), ""],
        ["done", { phase: "done", done: 5 * GIB, total: 5 * GIB, rate: 0 }, () => tx("phase.done"), ""],
      ];
      for (const [phase, payload, line, rate] of steps) {
        await app.emit("game://progress", payload);
        if (locale === "en") {
          await until(`line for ${phase}`, async () => (await statusLine(app).innerText()).trim() === line());
          const rateText = app.page.locator('[data-test="rate"]');
          assert.equal((await rateText.count()) ? (await rateText.innerText()).trim() : "", rate);
        } else {
          await until(`line for ${phase}`, async () =>
            (await statusLine(app).innerText()).includes(texts("ar").phase[phase]),
          );
        }
        // The job can be stopped in every phase but the one that writes the files.
        assert.equal(await mainButton(app).isDisabled(), phase === "apply", `cancel in ${phase}`);
        await app.shot(`job-${phase}-${locale}`);
      }

      shell.statuses.glimmerdale = STATES.ready;
      job.resolve(null);
      await waitState(app, "ready");
      if (locale === "en") assert.equal((await statusLine(app).innerText()).trim(), tx("game.ready", { v: "1.4.2" }));
      const version = (await app.page.locator('[data-test="version-line"]').innerText()).trim();
      if (locale === "en")
        assert.equal(version, `${tx("game.latest", { v: "1.4.2" })} · March 14, 2026 · ${DIRS.glimmerdale}`);
      await app.shot(`job-finished-${locale}`);
      assert.deepEqual(app.consoleErrors, []);
      await app.close();
    }
  });

  it("cancel stops the job and says so", async () => {
    const job = deferred();
    const shell = fakeShell({ extra: { game_update: () => job.promise, game_cancel: () => (job.reject("cancelled"), null) } });
    const app = await open(shell);
    await waitState(app, "install");
    await mainButton(app).click();
    await app.page.locator('[data-test="install-start"]').click();
    await waitState(app, "working");
    await app.emit("game://progress", { phase: "download", done: 10, total: 100, rate: 5 });
    assert.equal((await mainButton(app).innerText()).trim(), tx("game.cancel"));
    await mainButton(app).click();
    await waitToast(app, tx("errors.cancelled"));
    await waitState(app, "install");
    assert.equal(app.sent("game_cancel").length, 1);
    await app.shot("toast-cancelled-en");
  });
});

describe("refusals", () => {
  it("busy and in-use end in their toasts", async () => {
    let app = await open(
      fakeShell({ statuses: { glimmerdale: STATES.update }, extra: { game_update: () => Promise.reject("busy") } }),
    );
    await waitState(app, "update");
    await mainButton(app).click();
    await waitToast(app, tx("errors.busy"));
    await waitState(app, "update");
    await app.shot("toast-busy-en");
    await app.close();

    app = await open(
      fakeShell({ statuses: { glimmerdale: STATES.ready }, extra: { game_play: () => Promise.reject("in-use: playing") } }),
    );
    await waitState(app, "ready");
    await mainButton(app).click();
    await waitToast(app, tx("errors.inUse"));
    assert.equal(await mainButton(app).isDisabled(), false, "the button is free again");
    await app.shot("toast-in-use-en");
  });
});

describe("play", () => {
  it("starts the game, hides nothing, and hints at a crash after a quick non-zero exit", async () => {
    for (const locale of ["en", "ar"]) {
      const shell = fakeShell({ locale, statuses: { glimmerdale: STATES.ready }, extra: { game_play: () => null } });
      const app = await open(shell);
      await waitState(app, "ready");
      const before = app.sent("game_status").length;
      await mainButton(app).click();
      await until("game started", async () => app.sent("game_play").length === 1);
      assert.deepEqual(app.sent("game_play")[0].args, { game: "glimmerdale" });
      assert.ok(app.sent("game_status").length >= before + 3, "reloaded before starting");
      const order = app.calls.map((c) => c.cmd);
      assert.ok(order.lastIndexOf("game_status") < order.indexOf("game_play"));
      // While the game runs the button spins and the picker holds the game.
      await until("button busy", () => mainButton(app).isDisabled());
      assert.equal(await app.page.locator('[data-game="orvalde"]').isDisabled(), true);
      assert.equal(await app.page.locator("[data-test=status-line]").isVisible(), true);
      assert.ok(!app.calls.some((c) => c.cmd.startsWith("plugin:window|")), "the page hides nothing itself");
      await app.shot(`playing-${locale}`);

      await app.emit("game://closed", { code: -1, seconds: 4 });
      const title = locale === "en" ? tx("game.crashed") : texts("ar").game.crashed;
      await waitToast(app, title);
      const desc = await app.page.locator("[data-slot=description]").allInnerTexts();
      assert.ok(desc.some((d) => d.includes("0xFFFFFFFF")), desc.join("|"));
      await waitState(app, "ready");
      assert.equal(await mainButton(app).isDisabled(), false);
      await app.shot(`crash-toast-${locale}`);
      if (locale === "en") {
        await app.page.getByRole("button", { name: tx("game.openLogs") }).click();
        await until("logs opened", async () => app.sent("game_open_logs").length === 1);
      }
      await app.close();
    }
  });

  it("a clean exit or a long run shows no hint", async () => {
    const app = await open(fakeShell({ statuses: { glimmerdale: STATES.ready }, extra: { game_play: () => null } }));
    await waitState(app, "ready");
    for (const closed of [{ code: 0, seconds: 3 }, { code: 1, seconds: 300 }, { code: null, seconds: 1 }]) {
      await mainButton(app).click();
      await until("game started", () => mainButton(app).isDisabled());
      await app.emit("game://closed", closed);
      await until("game ended", async () => !(await mainButton(app).isDisabled()));
    }
    await new Promise((r) => setTimeout(r, 300));
    assert.ok(!(await toastTitles(app)).includes(tx("game.crashed")));
  });

  it("a crash of a game without graphics settings resets quietly", async () => {
    const app = await open(
      fakeShell({ game: "orvalde", statuses: { orvalde: installed("orvalde") }, extra: { game_play: () => null } }),
    );
    await waitState(app, "ready");
    await mainButton(app).click();
    await until("game started", () => mainButton(app).isDisabled());
    await app.emit("game://closed", { code: 3, seconds: 1 });
    await until("game ended", async () => !(await mainButton(app).isDisabled()));
    await new Promise((r) => setTimeout(r, 300));
    assert.ok(!(await toastTitles(app)).includes(tx("game.crashed")));
  });

  it("updates first when a newer build is published", async () => {
    const job = deferred();
    const shell = fakeShell({ statuses: { glimmerdale: STATES.ready }, extra: { game_update: () => job.promise, game_play: () => null } });
    const app = await open(shell);
    await waitState(app, "ready");
    shell.statuses.glimmerdale = installed("glimmerdale", { remote: "1.5.0", download: 10 * MIB });
    await mainButton(app).click();
    await waitToast(app, tx("game.updateBeforePlay", { v: "1.5.0" }));
    await waitState(app, "working");
    assert.equal(await mainButton(app).isDisabled(), false, "the update can be cancelled");
    shell.statuses.glimmerdale = installed("glimmerdale", { installed: "1.5.0", remote: "1.5.0" });
    job.resolve(null);
    await until("game started", async () => app.sent("game_play").length === 1);
  });
});

describe("More menu", () => {
  it("asks before uninstalling and does nothing on No", async () => {
    let answer = "No";
    const shell = fakeShell({
      statuses: { glimmerdale: STATES.ready },
      extra: {
        "plugin:dialog|message": () => answer,
        game_uninstall: () => {
          shell.statuses.glimmerdale = STATES.install;
          return null;
        },
      },
    });
    const app = await open(shell);
    await waitState(app, "ready");
    const menu = async () => {
      await app.page.locator('[data-test="more"]').click();
      await app.page.getByRole("menu").waitFor();
    };
    await menu();
    await app.shot("more-menu-en");
    await app.page.getByRole("menuitem", { name: tx("game.uninstall") }).click();
    await until("asked", async () => app.sent("plugin:dialog|message").length === 1);
    assert.deepEqual(app.sent("plugin:dialog|message")[0].args, {
      message: tx("game.uninstallAsk"),
      title: tx("game.uninstall"),
      kind: "warning",
      buttons: "YesNo",
    });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(app.sent("game_uninstall").length, 0);

    answer = "Yes";
    await menu();
    await app.page.getByRole("menuitem", { name: tx("game.uninstall") }).click();
    await until("uninstalled", async () => app.sent("game_uninstall").length === 1);
    assert.deepEqual(app.sent("game_uninstall")[0].args, { game: "glimmerdale" });
    await waitState(app, "install");
  });

  it("offers repair and uninstall only for an installed game", async () => {
    for (const locale of ["en", "ar"]) {
      const app = await open(fakeShell({ locale }));
      await waitState(app, "install");
      await app.page.locator('[data-test="more"]').click();
      await app.page.getByRole("menu").waitFor();
      const items = app.page.getByRole("menuitem");
      assert.equal(await items.count(), 5);
      if (locale === "en") {
        assert.equal(await app.page.getByRole("menuitem", { name: tx("game.repair") }).getAttribute("data-disabled"), "");
        assert.equal(await app.page.getByRole("menuitem", { name: tx("game.uninstall") }).getAttribute("data-disabled"), "");
        assert.equal(await app.page.getByRole("menuitem", { name: tx("game.openDir") }).getAttribute("data-disabled"), null);
      }
      await app.shot(`more-menu-not-installed-${locale}`);
      await app.close();
    }
  });
});

describe("install dialog", () => {
  // 4,000,000,000 bytes need 512 MiB more; exactly that is enough, one byte less is not.
  const NEED = 4_000_000_000;
  for (const [free, low] of [
    [NEED + 536_870_912, false],
    [NEED + 536_870_911, true],
  ]) {
    it(`with ${free} bytes free is ${low ? "too full" : "fine"}`, async () => {
      for (const locale of ["en", "ar"]) {
        const shell = fakeShell({ locale, statuses: { glimmerdale: notInstalled("glimmerdale", { disk: NEED }) } });
        shell.handlers.disk_free = ({ dir }) => (dir === DIRS.glimmerdale ? free : null);
        const app = await open(shell);
        await waitState(app, "install");
        await mainButton(app).click();
        const dialog = app.page.getByRole("dialog");
        await until("free space", async () => (await dialog.locator('[data-test="free"]').innerText()).trim() !== "—");
        assert.equal(await dialog.locator('[data-test="low"]').count(), low ? 1 : 0);
        assert.equal(await dialog.locator('[data-test="install-start"]').isDisabled(), low);
        const freeClass = await dialog.locator('[data-test="free"]').getAttribute("class");
        assert.equal(freeClass.includes("text-error"), low);
        if (low) await app.shot(`install-dialog-low-${locale}`);
        await app.close();
      }
    });
  }

  it("shows a dash for every figure it lacks", async () => {
    const table = [
      // disk, download, free answer, need text, download text, free text, too full
      [0, 0, 0, "—", "—", "0 B", false],
      [5 * GIB, 0, null, "5 GB", "—", "—", false],
      [5 * GIB, 1024, 0, "5 GB", "1 KB", "0 B", true],
    ];
    for (const [disk, download, free, needText, downloadText, freeText, low] of table) {
      const shell = fakeShell({ statuses: { glimmerdale: notInstalled("glimmerdale", { disk, download }) } });
      shell.handlers.disk_free = () => free;
      const app = await open(shell);
      await waitState(app, "install");
      await mainButton(app).click();
      const dialog = app.page.getByRole("dialog");
      await until("free space read", async () => app.sent("disk_free").length === 1);
      await until(`figures for ${disk}/${download}/${free}`, async () => {
        const got = await Promise.all(
          ["need", "download", "free"].map(async (f) => (await dialog.locator(`[data-test="${f}"]`).innerText()).trim()),
        );
        return JSON.stringify(got) === JSON.stringify([needText, downloadText, freeText]) || got;
      });
      assert.equal(await dialog.locator('[data-test="low"]').count(), low ? 1 : 0);
      assert.equal(await dialog.locator('[data-test="install-start"]').isDisabled(), low);
      await app.close();
    }
  });

  it("reads the free space at every opening and follows a new folder", async () => {
    const shell = fakeShell({ extra: { "plugin:dialog|open": () => "/mnt/big" } });
    const app = await open(shell);
    await waitState(app, "install");
    for (let i = 1; i <= 2; i++) {
      await mainButton(app).click();
      await app.page.getByRole("dialog").waitFor();
      await until(`read ${i}`, async () => app.sent("disk_free").length === i);
      await app.page.getByRole("button", { name: tx("install.cancel") }).click();
      await until("closed", async () => (await app.page.getByRole("dialog").count()) === 0);
    }
    await mainButton(app).click();
    const dialog = app.page.getByRole("dialog");
    assert.equal(await dialog.locator('[data-test="reset-dir"]').count(), 0);
    await dialog.getByRole("button", { name: tx("settings.browse") }).click();
    await until("new folder", async () => (await dialog.locator('[data-test="install-dir"]').inputValue()) === "/mnt/big/Tarvessin Glimmerdale");
    await until("read for the new folder", async () => app.sent("disk_free").at(-1).args.dir === "/mnt/big/Tarvessin Glimmerdale");
    assert.equal(shell.settings.installDir, "/mnt/big/Tarvessin Glimmerdale");
    await dialog.locator('[data-test="reset-dir"]').click();
    await until("default folder", async () => (await dialog.locator('[data-test="install-dir"]').inputValue()) === DIRS.glimmerdale);
    assert.equal(shell.settings.installDir, null);
  });

  it("refuses a folder another game uses", async () => {
    const shell = fakeShell({ extra: { "plugin:dialog|open": () => DIRS.orvalde } });
    const app = await open(shell);
    await waitState(app, "install");
    await mainButton(app).click();
    await app.page.getByRole("dialog").getByRole("button", { name: tx("settings.browse") }).click();
    await waitToast(app, tx("settings.dirTaken"));
    assert.equal(app.sent("settings_set").length, 0);
  });
});

describe("picker and backdrop", () => {
  it("change with the game, in the picker's order", async () => {
    for (const locale of ["en", "ar"]) {
      const shell = fakeShell({ locale, statuses: { orvalde: installed("orvalde") } });
      const app = await open(shell);
      await waitState(app, "install");
      const tabs = app.page.getByRole("tab");
      assert.deepEqual(await tabs.evaluateAll((els) => els.map((e) => e.dataset.game)), ["orvalde", "orvalde-test", "glimmerdale"]);
      assert.equal(await app.page.locator('[data-game="glimmerdale"]').getAttribute("aria-selected"), "true");
      const shots = () => app.page.locator(".backdrop img").evaluateAll((els) => els.map((e) => new URL(e.src).pathname));
      assert.equal((await shots()).length, 3);
      await app.shot(`picker-glimmerdale-${locale}`);

      // The current game again changes nothing.
      const asked = app.sent("game_status").length;
      await app.page.locator('[data-game="glimmerdale"]').click();
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(app.sent("game_status").length, asked);
      assert.equal(app.sent("settings_set").length, 0);

      await app.page.locator('[data-game="orvalde"]').click();
      await waitState(app, "ready");
      assert.equal(await app.page.locator('[data-game="orvalde"]').getAttribute("aria-selected"), "true");
      assert.deepEqual(await shots(), ["/bg/vennmarch-frontier.webp"]);
      assert.equal(shell.settings.game, "orvalde");
      assert.equal(await app.page.locator('[data-test="link-register"]').count(), 1);

      await app.page.locator('[data-game="orvalde-test"]').click();
      await until("test edition", async () => (await app.page.locator('[data-game="orvalde-test"]').getAttribute("aria-selected")) === "true");
      assert.equal(await app.page.locator('[data-test="link-site"]').count(), 1);
      assert.equal(await app.page.locator('[data-test="link-account"]').count(), 0);
      await app.shot(`picker-test-edition-${locale}`);
      await app.close();
    }
  });

  it("hold the game while a job runs", async () => {
    const job = deferred();
    const app = await open(fakeShell({ statuses: { glimmerdale: STATES.update }, extra: { game_update: () => job.promise } }));
    await waitState(app, "update");
    await mainButton(app).click();
    await waitState(app, "working");
    assert.equal(await app.page.locator('[data-game="orvalde"]').isDisabled(), true);
    assert.equal(await app.page.locator('[data-game="glimmerdale"]').isDisabled(), false);
    job.resolve(null);
  });
});

describe("outside the shell", () => {
  it("explains itself and sends nothing", async () => {
    const app = await open(fakeShell(), { shell: false });
    await until("status line", async () => (await statusLine(app).innerText()).trim() === tx("errors.notShell"));
    assert.equal((await mainButton(app).innerText()).trim(), tx("game.retry"));
    assert.equal(await mainButton(app).isDisabled(), true);
    assert.deepEqual(app.calls, []);
    await app.shot("not-shell-en");
  });
});
