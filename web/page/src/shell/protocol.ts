// The contract with the shell: the records that cross the bridge, and every launcher command,
// shell operation and event the page uses, with its arguments and its reply. `invoke` and `listen`
// take their names and types from here alone, so a misspelt name or a wrong argument fails the
// typecheck, and every reply the page reads is checked at run time before a store keeps it: a reply
// of the wrong shape rejects like a failed command.
import type { Channel } from "./channel";

/** The page's own marker for "there is no shell to ask": no command ever reports it. */
export const NOT_SHELL = "not-shell";

// ---- records --------------------------------------------------------------------------------

/** The launcher settings, as settings_get answers them and settings_set stores them. */
export interface Settings {
  installDir: string | null;
  installDirs: Record<string, string>;
  game: string;
  hideOnPlay: boolean;
  locale: string | null;
  region: string;
}

/** A game's install, as game_status answers it. */
export interface GameStatus {
  dir: string;
  installed: string | null;
  remote: string | null;
  remoteBuilt: string | null;
  download: number;
  disk: number;
  playable: boolean;
  error: string | null;
}

/** One "game://progress" event of a job. */
export interface GameProgress {
  phase: "manifest" | "scan" | "download" | "apply" | "done";
  done: number;
  total: number;
  rate: number;
}

/** The "game://closed" event: a game started from the page has exited. */
export interface GameClosed {
  code: number | null;
  seconds: number;
}

// The first game's graphics options, as graphics_get answers them (section "screen" of its
// "settings.cfg"); renderScale and far are fractions and metres, the rest steps or flags.
export interface Graphics {
  mode: number;
  vsync: boolean;
  maxFps: number;
  renderScale: number;
  msaa: number;
  fxaa: boolean;
  shadows: number;
  far: number;
  effects: number;
  cel: number;
  driver: string;
  renderThread: boolean;
}

// The second game's own options, as orvalde_get answers them. Both editions of the game share
// one record. Step fields (fpsCap, renderScale, smooth, ...) hold the index of a step; the
// floats hold factors (brightness 1 is 100 %).
export interface Orvalde {
  full: boolean;
  wide: number;
  high: number;
  driver: string;
  vsync: boolean;
  fpsCap: number;
  shadows: number;
  shadowQuality: number;
  fx: number;
  smooth: number;
  renderScale: number;
  range: number;
  ssao: boolean;
  glow: boolean;
  weaponLight: number;
  style: number;
  brightness: number;
  uiScale: number;
  music: number;
  effects: number;
  musicOn: boolean;
  soundOn: boolean;
  classicMove: boolean;
  look: number;
  invertY: boolean;
  lang: string;
  chatTranslate: boolean;
  helmet: boolean;
  tips: boolean;
  selfName: boolean;
  peerNames: boolean;
  selfGuard: boolean;
  peerGuards: boolean;
  lowHealth: boolean;
  hobble: boolean;
  askParty: boolean;
  askClan: boolean;
  askTrade: boolean;
  askGear: boolean;
  askSoul: boolean;
  askWhisper: boolean;
  askFriend: boolean;
  heraldHone: boolean;
  heraldBoss: boolean;
  heraldLoot: boolean;
}

/** A newer launcher, as the core's update check reports it. */
export interface UpdateInfo {
  version: string;
  notes: string | null;
}

/** One message of the installer download: bytes so far in this attempt, and the length if known. */
export interface DownloadProgress {
  got: number;
  size: number | null;
}

// ---- commands and events -----------------------------------------------------------------------

type None = Record<string, never>;
type Nothing = unknown;

export interface Commands {
  settings_get: { args: None; reply: [Settings, Record<string, string>] };
  settings_set: { args: { settings: Settings }; reply: Nothing };
  disk_free: { args: { dir: string }; reply: number | null };
  game_status: { args: { game: string }; reply: GameStatus };
  game_update: { args: { game: string; repair: boolean }; reply: Nothing };
  game_cancel: { args: None; reply: Nothing };
  game_play: { args: { game: string }; reply: Nothing };
  game_open_dir: { args: { game: string }; reply: Nothing };
  game_open_logs: { args: None; reply: Nothing };
  game_uninstall: { args: { game: string }; reply: Nothing };
  graphics_get: { args: None; reply: Graphics };
  graphics_set: { args: { graphics: Graphics }; reply: Nothing };
  orvalde_get: { args: None; reply: Orvalde };
  orvalde_set: { args: { settings: Orvalde }; reply: Nothing };
  self_update_check: { args: None; reply: UpdateInfo | null };
  self_update_install: { args: { progress: Channel<DownloadProgress> }; reply: Nothing };
  "plugin:event|listen": {
    args: { event: EventName; target: { kind: "Any" }; handler: number };
    reply: number;
  };
  // The picker and the message box answer in their own ways; their callers read the answer.
  "plugin:dialog|open": {
    args: { options: { directory: true; defaultPath: string; title: string } };
    reply: unknown;
  };
  "plugin:dialog|message": {
    args: { message: string; title: string; kind: "warning"; buttons: "YesNo" };
    reply: unknown;
  };
  "plugin:opener|open_url": { args: { url: string }; reply: Nothing };
  "plugin:process|restart": { args: None; reply: Nothing };
  "plugin:window|minimize": { args: { label: string }; reply: Nothing };
  "plugin:window|close": { args: { label: string }; reply: Nothing };
}

export interface Events {
  "game://progress": GameProgress;
  "game://closed": GameClosed;
  /** Whether other windows cover the launcher's window entirely; a new listener hears it at once. */
  "window://covered": boolean;
}

export type CommandName = keyof Commands;
export type EventName = keyof Events;
export type ArgsOf<C extends CommandName> = Commands[C]["args"];
export type ReplyOf<C extends CommandName> = Commands[C]["reply"];

// ---- reply checks ---------------------------------------------------------------------------

type Check<T> = (v: unknown) => v is T;

const isText = (v: unknown): v is string => typeof v === "string";
const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isBool = (v: unknown): v is boolean => typeof v === "boolean";
const isObject = (v: unknown): v is Record<string, unknown> =>
  v !== null && typeof v === "object" && !Array.isArray(v);
const orNull =
  <T>(check: Check<T>): Check<T | null> =>
  (v): v is T | null =>
    v === null || check(v);
// A reply the page never reads. The predicate names its parameter only in its type.
// eslint-disable-next-line @typescript-eslint/no-unused-vars
const anything = (v: unknown): v is unknown => true;

function fields<T>(shape: { [K in keyof T]-?: Check<T[K]> }): Check<T> {
  return (v): v is T =>
    isObject(v) && Object.entries<Check<unknown>>(shape).every(([key, check]) => check(v[key]));
}

const textMap = (v: unknown): v is Record<string, string> => isObject(v) && Object.values(v).every(isText);

/** A settings record of the games' own files: every field its defaults have, of the same kind. */
export function likeDefaults<T extends object>(defaults: Readonly<T>): Check<T> {
  return (v): v is T =>
    isObject(v) && Object.entries(defaults).every(([key, value]) => typeof v[key] === typeof value);
}

const isSettings = fields<Settings>({
  installDir: orNull(isText),
  installDirs: textMap,
  game: isText,
  hideOnPlay: isBool,
  locale: orNull(isText),
  region: isText,
});

const isGameStatus = fields<GameStatus>({
  dir: isText,
  installed: orNull(isText),
  remote: orNull(isText),
  remoteBuilt: orNull(isText),
  download: isNumber,
  disk: isNumber,
  playable: isBool,
  error: orNull(isText),
});

const PHASES: readonly string[] = ["manifest", "scan", "download", "apply", "done"];

const isProgress = fields<GameProgress>({
  phase: (v): v is GameProgress["phase"] => isText(v) && PHASES.includes(v),
  done: isNumber,
  total: isNumber,
  rate: isNumber,
});

const isClosed = fields<GameClosed>({ code: orNull(isNumber), seconds: isNumber });

// The game-settings records are checked against their defaults by their stores (likeDefaults);
// here only their being a record.
const isRecord = <T>(v: unknown): v is T => isObject(v);

export const REPLY_CHECKS: { [C in CommandName]: Check<ReplyOf<C>> } = {
  settings_get: (v): v is [Settings, Record<string, string>] =>
    Array.isArray(v) && v.length === 2 && isSettings(v[0]) && textMap(v[1]),
  settings_set: anything,
  disk_free: orNull(isNumber),
  game_status: isGameStatus,
  game_update: anything,
  game_cancel: anything,
  game_play: anything,
  game_open_dir: anything,
  game_open_logs: anything,
  game_uninstall: anything,
  graphics_get: isRecord<Graphics>,
  graphics_set: anything,
  orvalde_get: isRecord<Orvalde>,
  orvalde_set: anything,
  self_update_check: orNull(fields<UpdateInfo>({ version: isText, notes: orNull(isText) })),
  self_update_install: anything,
  "plugin:event|listen": isNumber,
  "plugin:dialog|open": anything,
  "plugin:dialog|message": anything,
  "plugin:opener|open_url": anything,
  "plugin:process|restart": anything,
  "plugin:window|minimize": anything,
  "plugin:window|close": anything,
};

export const PAYLOAD_CHECKS: { [E in EventName]: Check<Events[E]> } = {
  "game://progress": isProgress,
  "game://closed": isClosed,
  "window://covered": isBool,
};

/** Also `DownloadProgress` on the self-update channel: `size` is null when no length is known. */
export const isDownloadProgress = fields<DownloadProgress>({ got: isNumber, size: orNull(isNumber) });

/** The text a reply of the wrong shape rejects with. */
export function unexpectedReply(name: string): string {
  return `unexpected reply to ${name}`;
}
