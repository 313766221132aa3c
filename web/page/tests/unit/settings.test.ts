import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { resetState } from "../../src/state";
import { browserLanguage, startUp } from "../../src/startup";
import { DEFAULT_SETTINGS, type Settings, useSettings } from "../../src/stores/useSettings";
import { type FakeShell, type Handler, installFakeShell } from "./fakeInternals";

const HOME = "/home/player/.local/share";
const DEFAULT_DIRS = {
  glimmerdale: `${HOME}/Tarvessin Glimmerdale`,
  orvalde: `${HOME}/Tarvessin Vennmarch`,
  "orvalde-test": `${HOME}/Tarvessin Vennmarch Test`,
};

let shell: FakeShell | undefined;

function launch(stored: Partial<Settings> = {}, handlers: Record<string, Handler> = {}) {
  shell = installFakeShell({
    settings_get: () => [{ ...DEFAULT_SETTINGS, ...stored }, DEFAULT_DIRS],
    settings_set: () => null,
    ...handlers,
  });
  return shell;
}

beforeEach(() => resetState());
afterEach(() => {
  shell?.uninstall();
  shell = undefined;
});

describe("browse", () => {
  test.each([
    // game, stored folders, the picker's answer, result, stored record part
    ["orvalde", {}, "/games", true, { installDirs: { orvalde: "/games/Tarvessin Vennmarch" } }],
    ["orvalde", {}, "/games/", true, { installDirs: { orvalde: "/games/Tarvessin Vennmarch" } }],
    ["orvalde", {}, "/games\\//", true, { installDirs: { orvalde: "/games/Tarvessin Vennmarch" } }],
    ["glimmerdale", {}, "/", true, { installDir: "/Tarvessin Glimmerdale" }],
    [
      "glimmerdale",
      {},
      "/mnt/Old tarvessin games/Main",
      true,
      { installDir: "/mnt/Old tarvessin games/Main" },
    ],
    [
      "orvalde-test",
      {},
      "/mnt/OLD TARVESSIN/x/",
      true,
      { installDirs: { "orvalde-test": "/mnt/OLD TARVESSIN/x/" } },
    ],
    // The parent of the game's default folder gives that same folder: nothing new.
    ["orvalde", {}, HOME, false, null],
    ["orvalde", { installDirs: { orvalde: "/games/Tarvessin Vennmarch" } }, "/games", false, null],
    // Cancelled picker.
    ["orvalde", {}, null, false, null],
  ] as const)("%s picks %j", async (game, stored, picked, answer, saved) => {
    const s = launch({ game, ...stored }, { "plugin:dialog|open": () => picked });
    const store = useSettings();
    await store.load();
    const before = store.dir.value;
    expect(await store.browse("Pick")).toBe(answer);
    const open = s.calls.find((c) => c.cmd === "plugin:dialog|open");
    expect(open?.args).toEqual({ options: { directory: true, defaultPath: before, title: "Pick" } });
    const sets = s.calls.filter((c) => c.cmd === "settings_set");
    if (!saved) {
      expect(sets).toEqual([]);
      return;
    }
    expect(sets).toHaveLength(1);
    expect(sets[0].args.settings).toEqual({ ...DEFAULT_SETTINGS, game, ...stored, ...saved });
    expect(store.settings.value).toEqual(sets[0].args.settings);
  });

  test.each([
    ["the second game's default folder", DEFAULT_DIRS.orvalde, {}],
    ["the same in other letter case", DEFAULT_DIRS.orvalde.toUpperCase(), {}],
    ["the same with backslashes", DEFAULT_DIRS.orvalde.replaceAll("/", "\\") + "\\", {}],
    ["the second game's chosen folder", "/srv/Tarvessin/V", { orvalde: "/srv/Tarvessin/V" }],
    // A parent folder plus the game's name that lands on the first game's folder.
    ["the first game's chosen folder", "/srv/tarvessin-main", { glimmerdale: "/srv/tarvessin-main" }],
  ])("the test edition refuses %s with dir-taken", async (_name, picked, chosen: Record<string, string>) => {
    const { glimmerdale, ...others } = chosen;
    const s = launch(
      { game: "orvalde-test", installDir: glimmerdale ?? null, installDirs: others },
      { "plugin:dialog|open": () => picked },
    );
    const store = useSettings();
    await store.load();
    const before = store.settings.value;
    await expect(store.browse("Pick")).rejects.toBe("dir-taken");
    expect(s.calls.filter((c) => c.cmd === "settings_set")).toEqual([]);
    expect(store.settings.value).toBe(before);
  });

  test("outside the shell answers false and sends nothing", async () => {
    const store = useSettings();
    expect(await store.browse("Pick")).toBe(false);
    expect(await store.diskFree("/")).toBeNull();
    expect(store.dir.value).toBe("");
  });
});

describe("folders and games", () => {
  test.each([
    ["glimmerdale", { installDir: "/a/b" }, { installDir: null }],
    [
      "orvalde-test",
      { installDirs: { "orvalde-test": "/t", orvalde: "/o" } },
      { installDirs: { orvalde: "/o" } },
    ],
  ] as const)("resetDir for %s", async (game, stored, after) => {
    const s = launch({ game, ...stored });
    const store = useSettings();
    await store.load();
    await store.resetDir();
    expect(s.calls.at(-1)).toEqual({
      cmd: "settings_set",
      args: { settings: { ...DEFAULT_SETTINGS, game, ...stored, ...after } },
    });
    expect(store.dir.value).toBe(DEFAULT_DIRS[game]);
  });

  test("dir follows the chosen folder, then the default", async () => {
    launch({ game: "orvalde", installDirs: { orvalde: "" } });
    const store = useSettings();
    await store.load();
    expect(store.customDir.value).toBeNull();
    expect(store.dir.value).toBe(DEFAULT_DIRS.orvalde);
  });

  test("pickGame with the selected id sends nothing; an unknown stored game shows the first", async () => {
    const s = launch({ game: "nope" });
    const store = useSettings();
    await store.load();
    expect(store.game.value.id).toBe("glimmerdale");
    await store.pickGame("nope");
    expect(s.calls.filter((c) => c.cmd === "settings_set")).toEqual([]);
    await store.pickGame("glimmerdale");
    expect(s.calls.at(-1)?.args.settings.game).toBe("glimmerdale");
  });

  test("a refused save shows the stored record again and passes the failure on", async () => {
    launch(
      {},
      {
        settings_set: () => {
          throw "EACCES: permission denied";
        },
      },
    );
    const store = useSettings();
    await store.load();
    await expect(store.pickGame("orvalde")).rejects.toBe("EACCES: permission denied");
    expect(store.settings.value.game).toBe("glimmerdale");
    expect(store.game.value.id).toBe("glimmerdale");
  });

  // A read finds what the core held when it was sent: a change stored while it is on its way is
  // newer than its answer, in whichever order the two are answered.
  test.each([
    ["the read, then the change", ["read", "store"]],
    ["the change, then the read", ["store", "read"]],
  ] as const)("a change while a read is on its way stays: %s", async (_what, steps) => {
    let read!: () => void;
    let stored!: () => void;
    const s = launch(
      {},
      {
        settings_get: () => new Promise((ok) => (read = () => ok([{ ...DEFAULT_SETTINGS }, DEFAULT_DIRS]))),
        settings_set: () => new Promise((ok) => (stored = () => ok(null))),
      },
    );
    const store = useSettings();
    const reading = store.load();
    const saving = store.save({ ...DEFAULT_SETTINGS, hideOnPlay: false });
    for (const step of steps) {
      if (step === "read") {
        read();
        await reading;
      } else {
        stored();
        await saving;
      }
    }
    expect(store.settings.value.hideOnPlay).toBe(false);
    // The next change is built on the stored one.
    const next = store.pickGame("orvalde");
    stored();
    await next;
    expect(s.calls.at(-1)?.args.settings).toMatchObject({ game: "orvalde", hideOnPlay: false });
  });

  test("diskFree asks the core for the folder", async () => {
    const s = launch({}, { disk_free: () => 1234 });
    expect(await useSettings().diskFree("/x/y")).toBe(1234);
    expect(s.calls.at(-1)).toEqual({ cmd: "disk_free", args: { dir: "/x/y" } });
  });
});

describe("start-up language", () => {
  const setBrowser = (languages: string[] | undefined, language = "en-US") => {
    Object.defineProperty(navigator, "languages", { value: languages, configurable: true });
    Object.defineProperty(navigator, "language", { value: language, configurable: true });
  };

  test.each([
    ["pt", ["de-DE"], "pt", false],
    ["fr", ["de-DE"], "de", true],
    ["", ["de-DE"], "de", true],
    [null, ["fr-FR", "pt-BR", "en-US"], "pt", true],
    [null, ["EN-us"], "en", true],
    [null, ["zh-Hant"], "en", true],
    [null, [], "en", true],
  ] as const)("stored %j, browser %j: %s, chooser %s", async (locale, languages, want, firstRun) => {
    setBrowser([...languages]);
    const s = launch({ locale });
    await startUp();
    expect(i18n.global.locale.value).toBe(want);
    expect(useSettings().firstRun.value).toBe(firstRun);
    // Nothing is stored before the user confirms.
    expect(s.calls.map((c) => c.cmd)).toEqual(["settings_get"]);
  });

  test("a failed load warns and asks, with the browser's language", async () => {
    setBrowser(["ru-RU"]);
    launch(
      {},
      {
        settings_get: () => {
          throw "unknown path";
        },
      },
    );
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await startUp();
    expect(warn).toHaveBeenCalledWith("[лаунчер] настройки:", "unknown path");
    warn.mockRestore();
    expect(i18n.global.locale.value).toBe("ru");
    expect(useSettings().firstRun.value).toBe(true);
  });

  test.each([
    [undefined, "pt-PT", "pt"],
    [undefined, undefined, "en"],
    [["xx", "es-419"], "de", "es"],
  ])("browserLanguage(%j, %j) is %s", (languages, single, want) => {
    expect(browserLanguage(languages, single)).toBe(want);
  });
});
