// The settings dialog against the real core: the page's graphics_* and orvalde_* calls run through
// the launcher's own dispatcher (the headless command driver, launcher-cmd) in a temporary HOME,
// and the games' files on disk are checked byte for byte, foreign lines and comments included.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import {
  choose,
  closeSettings,
  open,
  openSettings,
  pageErrors,
  settingsShell,
  showTab,
  textOf,
  tx,
  until,
} from "./settingsPage.mjs";

const here = dirname(fileURLToPath(import.meta.url));
// CTest names the driver, which must then be there; by hand, the default build folder's, when built.
const defaultDriver = resolve(here, "../../../../build/bin/launcher-cmd");
const LAUNCHER_CMD = process.env.LAUNCHER_CMD || (existsSync(defaultDriver) ? defaultDriver : undefined);

let home;
const userDir = (name) => join(home, ".local", "share", "godot", "app_userdata", name);

/** One command through the real dispatcher; a refusal rejects with the core's error text. */
function core(cmd, args) {
  const env = { ...process.env, HOME: home };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CONFIG_HOME;
  return new Promise((ok, fail) => {
    execFile(LAUNCHER_CMD, [cmd, JSON.stringify(args)], { env }, (error, stdout, stderr) => {
      const last = stdout.trim().split("\n").pop();
      let answer;
      try {
        answer = JSON.parse(last);
      } catch {
        fail(`launcher-cmd ${cmd}: ${error?.message ?? ""} ${stderr}`);
        return;
      }
      if ("error" in answer) fail(answer.error);
      else ok(answer.ok);
    });
  });
}

const GLIMMERDALE_CFG =
  '; Glimmerdale settings, written by the game\n[screen]\nmode=2\nresolution="1920x1080"\n\n[audio]\nmaster=0.8\n';
const VENNMARCH_CFG =
  '; Vennmarch\n[display]\nfull=true\ngamma_hint=3\n\n[game]\nlang="en"\nguild_tag="ABC"\n';

before(() => {
  if (!LAUNCHER_CMD) return;
  assert.ok(existsSync(LAUNCHER_CMD), `LAUNCHER_CMD names ${LAUNCHER_CMD}, which does not exist`);
  home = mkdtempSync(join(tmpdir(), "page-core-home-"));
  for (const [name, text] of [
    ["tarvezzin", GLIMMERDALE_CFG],
    ["tarvessin-vennmarch", VENNMARCH_CFG],
  ]) {
    mkdirSync(userDir(name), { recursive: true });
    writeFileSync(join(userDir(name), "settings.cfg"), text);
  }
});
after(() => {
  if (home) rmSync(home, { recursive: true, force: true });
});

const read = (name, file) => readFileSync(join(userDir(name), file), "utf8");

describe(
  "settings through the real core",
  { skip: LAUNCHER_CMD ? false : "launcher-cmd is not built" },
  () => {
    it("writes exactly the changed options into the games' files", async () => {
      const forward = (cmd) => (args) => core(cmd, args);
      const shell = settingsShell({
        extra: Object.fromEntries(
          ["graphics_get", "graphics_set", "orvalde_get", "orvalde_set"].map((c) => [c, forward(c)]),
        ),
      });
      const app = await open(shell);
      let dialog = await openSettings(app);
      await showTab(dialog, "settings.tabGraphics");
      // The game's own mode 2 comes through the core's reading of the file.
      await until("the file's mode", async () => (await textOf(dialog, "mode")) === tx("graphics.modes.2"));
      await choose(app, dialog, "renderScale", "80%");
      await until("render scale stored", async () =>
        read("tarvezzin", "settings.cfg").includes("render_scale=0.8\n"),
      );
      await choose(app, dialog, "driver", tx("graphics.driverOld"));
      // One save writes "settings.cfg" and then "override.cfg": wait for the second too.
      await until(
        "driver stored",
        async () =>
          read("tarvezzin", "settings.cfg").includes('driver="opengl3"') &&
          existsSync(join(userDir("tarvezzin"), "override.cfg")) &&
          read("tarvezzin", "override.cfg").includes("gl_compatibility"),
      );
      assert.equal(
        read("tarvezzin", "settings.cfg"),
        '; Glimmerdale settings, written by the game\n[screen]\nmode=2\nresolution="1920x1080"\nedition=1\n' +
          "vsync=true\nmax_fps=0\nrender_scale=0.8\nmsaa=2\nfxaa=false\nshadows=3\nfar=1000.0\neffects=3\ncel=0\n" +
          'driver="opengl3"\nrender_thread=true\n\n[audio]\nmaster=0.8\n',
      );
      assert.equal(
        read("tarvezzin", "override.cfg"),
        '[rendering]\n\nrenderer/rendering_method="gl_compatibility"\ndriver/threads/thread_model=1\n' +
          "driver/threads/thread_model.template=1\n",
      );
      await closeSettings(app);

      await app.page.locator('[data-game="orvalde"]').click();
      dialog = await openSettings(app);
      await showTab(dialog, "settings.tabGraphics");
      await until(
        "the file's screen",
        async () => (await textOf(dialog, "full")) === tx("orvalde.fullscreen"),
      );
      await choose(app, dialog, "uiScale", "150%");
      await until("interface scale stored", async () =>
        read("tarvessin-vennmarch", "settings.cfg").includes("ui_scale=1.5"),
      );

      await showTab(dialog, "settings.tabSound");
      await dialog.locator("[data-field=music] [role=slider]").focus();
      await app.page.keyboard.press("Home");
      await until("music stored", async () =>
        read("tarvessin-vennmarch", "settings.cfg").includes("music=0.0"),
      );

      await showTab(dialog, "settings.tabPlay");
      await dialog.locator("[data-field=helmet]").click();
      await until("helmet stored", async () =>
        read("tarvessin-vennmarch", "settings.cfg").includes("helmet=false"),
      );

      assert.equal(
        read("tarvessin-vennmarch", "settings.cfg"),
        '; Vennmarch\n[display]\nfull=true\ngamma_hint=3\nui_scale=1.5\n\n[game]\nlang="en"\nguild_tag="ABC"\n' +
          "helmet=false\n\n[sound]\n\nmusic=0.0\n",
      );
      assert.equal(
        existsSync(join(userDir("tarvessin-vennmarch"), "override.cfg")),
        false,
        "the driver did not change",
      );
      assert.equal(app.sent("orvalde_set").length, 3);
      assert.deepEqual(pageErrors(app), []);
    });
  },
);
