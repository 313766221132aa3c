import { computed } from "vue";
import { GAMES, type GameInfo } from "../catalog";
import { invoke, inShell, openFolderDialog } from "../shell/bridge";
import type { Settings } from "../shell/protocol";
import { samePath } from "../lib/samePath";
import { useState } from "../state";
import { confirmedRecord } from "./confirmedRecord";

export type { Settings };

export const DEFAULT_SETTINGS: Readonly<Settings> = {
  installDir: null,
  installDirs: {},
  game: "glimmerdale",
  hideOnPlay: true,
  locale: null,
  region: "direct",
};

// Linux joins a chosen parent folder and a game's folder name with "/".
const SEPARATOR = "/";
const FIRST_GAME = GAMES[0].id;

function chosenDir(s: Settings, id: string): string | null {
  const dir = id === FIRST_GAME ? s.installDir : s.installDirs[id];
  return dir ? dir : null;
}

function withDir(s: Settings, id: string, dir: string | null): Settings {
  if (id === FIRST_GAME) return { ...s, installDir: dir };
  const installDirs = { ...s.installDirs };
  if (dir) installDirs[id] = dir;
  else delete installDirs[id];
  return { ...s, installDirs };
}

/** The launcher settings, as the core last gave or was sent them. */
export function useSettings() {
  const settings = useState<Settings>("settings", () => ({ ...DEFAULT_SETTINGS, installDirs: {} }));
  const defaultDirs = useState<Record<string, string>>("settings-default-dirs", () => ({}));
  const firstRun = useState<boolean>("settings-first-run", () => false);

  const game = computed<GameInfo>(() => GAMES.find((g) => g.id === settings.value.game) ?? GAMES[0]);
  const customDir = computed(() => chosenDir(settings.value, game.value.id));
  const dir = computed(() => customDir.value ?? defaultDirs.value[game.value.id] ?? "");

  async function load(): Promise<Settings> {
    if (inShell()) {
      const mark = saves.readMark();
      const [stored, defaults] = await invoke("settings_get");
      saves.confirm(stored, mark);
      defaultDirs.value = defaults;
    }
    return settings.value;
  }

  const saves = confirmedRecord("settings", settings, () => load().then(() => {}));

  /** Shows the new record at once; a refused write goes to the caller, and the screen goes back
   * to what the core holds. */
  async function save(next: Settings): Promise<void> {
    if (!inShell()) {
      settings.value = next;
      return;
    }
    await saves.save(next, (record) => invoke("settings_set", { settings: record }));
  }

  /** Picks a folder for the selected game; true when a new one was stored. Fails with
   * "dir-taken" when the folder is another game's. */
  async function browse(title: string): Promise<boolean> {
    if (!inShell()) return false;
    const picked = await openFolderDialog({ directory: true, defaultPath: dir.value, title });
    if (typeof picked !== "string") return false;
    const current = game.value;
    const result = /tarvessin/i.test(picked)
      ? picked
      : picked.replace(/[\\/]+$/, "") + SEPARATOR + current.folder;
    if (result === dir.value) return false;
    for (const other of GAMES) {
      if (other.id === current.id) continue;
      const theirs = chosenDir(settings.value, other.id) ?? defaultDirs.value[other.id] ?? "";
      if (samePath(result, theirs)) throw "dir-taken";
    }
    await save(withDir(settings.value, current.id, result));
    return true;
  }

  async function resetDir(): Promise<void> {
    await save(withDir(settings.value, game.value.id, null));
  }

  async function pickGame(id: string): Promise<void> {
    if (id !== settings.value.game) await save({ ...settings.value, game: id });
  }

  async function diskFree(folder: string): Promise<number | null> {
    if (!inShell()) return null;
    return invoke("disk_free", { dir: folder });
  }

  return { settings, game, customDir, dir, firstRun, load, save, browse, resetDir, pickGame, diskFree };
}
