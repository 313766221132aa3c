import { computed } from "vue";
import { GAMES } from "../catalog";
import { inShell, invoke, listen, NOT_SHELL } from "../shell/bridge";
import type { GameClosed, GameProgress, GameStatus } from "../shell/protocol";
import { useState } from "../state";
import { useSettings } from "./useSettings";

export type { GameClosed, GameProgress, GameStatus };

export type JobMode = "install" | "update" | "repair";
export type GameState = "working" | "loading" | "install" | "soon" | "offline" | "update" | "ready";

export { NOT_SHELL };

// A run that ends with an error within this many seconds of its start counts as a crash.
const CRASH_WINDOW_S = 300;

function notShellStatus(): GameStatus {
  return {
    dir: "",
    installed: null,
    remote: null,
    remoteBuilt: null,
    download: 0,
    disk: 0,
    playable: false,
    error: NOT_SHELL,
  };
}

// A version counts only as a non-empty text.
export function present(version: string | null | undefined): boolean {
  return typeof version === "string" && version !== "";
}

export function gameState(working: JobMode | null, status: GameStatus | null): GameState {
  if (working !== null) return "working";
  if (status === null) return "loading";
  if (!present(status.installed) || !status.playable) {
    if (present(status.remote)) return "install";
    return status.error === "not-published" ? "soon" : "offline";
  }
  if (present(status.remote) && (status.remote !== status.installed || status.download > 0)) return "update";
  return "ready";
}

export function isCrash(closed: GameClosed): boolean {
  return closed.code !== null && closed.code !== 0 && closed.seconds < CRASH_WINDOW_S;
}

// The first status request of each game goes out as the page starts, beside the settings, so that
// its answer is usually in by the time the main screen is mounted; the main screen's first reload
// takes these answers instead of asking again. A status only reads, and nothing can change a game
// before the main screen exists.
function earlyStatus() {
  return useState<Record<string, Promise<GameStatus>> | null>("game-early-status", () => null);
}

export function askStatusEarly(): void {
  const early = earlyStatus();
  if (early.value || !inShell()) return;
  performance.mark("status-asked");
  const asked = Object.fromEntries(GAMES.map((row) => [row.id, invoke("game_status", { game: row.id })]));
  // Whoever takes an answer sees its failure; one never taken is no failure of the page's.
  for (const p of Object.values(asked)) p.catch(() => {});
  early.value = asked;
}

function statusOf(id: string): Promise<GameStatus> {
  const early = earlyStatus();
  const asked = early.value?.[id];
  if (!asked) return invoke("game_status", { game: id });
  const { [id]: _taken, ...rest } = early.value!;
  early.value = rest;
  return asked;
}

export function useGame() {
  const { game } = useSettings();
  const all = useState<Record<string, GameStatus>>("game-all", () => ({}));
  const status = useState<GameStatus | null>("game-status", () => null);
  const progress = useState<GameProgress | null>("game-progress", () => null);
  const working = useState<JobMode | null>("game-working", () => null);
  // True from the job command's answer until the reload after it: the job can no longer be stopped.
  const ending = useState<boolean>("game-ending", () => false);
  const listening = useState<boolean>("game-listening", () => false);
  const playing = useState<boolean>("game-playing", () => false);
  const crashed = useState<number>("game-crashed", () => 0);
  // How many runs have ended: a game that ends at once can end before `game_play` has answered.
  const closedRuns = useState<number>("game-closed-runs", () => 0);
  // Per game, the number of the newest status request whose reply is on screen, and the count of
  // requests sent: a reply to an older request than the one applied would put back an old state.
  const asked = useState<number>("game-asked", () => 0);
  const applied = useState<Record<string, number>>("game-applied", () => ({}));

  const state = computed<GameState>(() => gameState(working.value, status.value));

  // Every game at once; a reply becomes the shown status only if its game is still the current one
  // when it lands, so a late answer for the game the user just left never overwrites the new one.
  // A reply to a request older than the one whose reply is already applied for that game is
  // dropped: it was asked before an uninstall, a job or a folder change that the newer one knows.
  async function refresh(): Promise<void> {
    if (!inShell()) {
      status.value = notShellStatus();
      return;
    }
    const startedFor = game.value.id;
    const ticket = ++asked.value;
    const calls = GAMES.map(async (row) => {
      const reply = await statusOf(row.id);
      if ((applied.value[row.id] ?? 0) > ticket) return;
      applied.value = { ...applied.value, [row.id]: ticket };
      all.value = { ...all.value, [row.id]: reply };
      if (game.value.id === row.id) status.value = reply;
    });
    const outcomes = await Promise.allSettled(calls);
    const mine = outcomes[GAMES.findIndex((row) => row.id === startedFor)];
    if (mine && mine.status === "rejected") throw mine.reason;
  }

  async function reset(): Promise<void> {
    status.value = all.value[game.value.id] ?? null;
    await refresh();
  }

  // The job stays on screen until the reload after it has answered, so the state before the job
  // never shows again between the two. `id` is the game the job is for: the current one unless
  // the caller holds another fixed.
  async function run(mode: JobMode, id: string = game.value.id): Promise<void> {
    working.value = mode;
    progress.value = null;
    let failure: { error: unknown } | null = null;
    try {
      await invoke("game_update", { game: id, repair: mode === "repair" });
    } catch (e) {
      failure = { error: e };
    }
    ending.value = true;
    await refresh().catch(() => {});
    working.value = null;
    progress.value = null;
    ending.value = false;
    if (failure) throw failure.error;
  }

  async function cancel(): Promise<void> {
    await invoke("game_cancel");
  }

  // The watcher's "game://closed" and the command's answer may come in either order; a run that
  // has already ended when the answer comes must not count as running from then on.
  async function play(id: string = game.value.id): Promise<void> {
    const ended = closedRuns.value;
    await invoke("game_play", { game: id });
    if (closedRuns.value === ended) playing.value = true;
  }

  async function openDir(): Promise<void> {
    await invoke("game_open_dir", { game: game.value.id });
  }

  async function openLogs(): Promise<void> {
    await invoke("game_open_logs");
  }

  async function uninstall(): Promise<void> {
    await invoke("game_uninstall", { game: game.value.id });
    await refresh();
  }

  async function listenProgress(): Promise<void> {
    if (listening.value || !inShell()) return;
    // Set before the first wait, so a second caller during subscription does nothing.
    listening.value = true;
    try {
      await listen("game://progress", (p) => {
        progress.value = p;
      });
      await listen("game://closed", (closed) => {
        closedRuns.value++;
        playing.value = false;
        if (isCrash(closed)) crashed.value = closed.code as number;
        refresh().catch(() => {});
      });
    } catch (e) {
      // Not retried: a page without events still works, it only misses live progress.
      console.warn("[лаунчер] события:", e);
    }
  }

  return {
    all,
    status,
    progress,
    working,
    ending,
    playing,
    crashed,
    state,
    refresh,
    reset,
    listenProgress,
    run,
    cancel,
    play,
    openDir,
    openLogs,
    uninstall,
  };
}
