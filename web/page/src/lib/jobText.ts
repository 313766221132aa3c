// The main page's texts for a game and its job, as plain functions of the store's values, so the
// rules can be checked without a screen. `t` and `bytes` are the page's translator and byte formatter.
import { NOT_SHELL, type GameProgress, type GameState, type GameStatus } from "../stores/useGame";

type Translate = (key: string, params?: Record<string, unknown>) => string;
type Bytes = (n: number) => string;
type Count = (n: number) => string | number;

export function statusLine(
  t: Translate,
  bytes: Bytes,
  state: GameState,
  status: GameStatus | null,
  progress: GameProgress | null,
): string {
  if (state === "working") {
    const phase = progress?.phase ?? "manifest";
    const head = t(`phase.${phase}`);
    return phase === "download" && progress
      ? `${head} ${bytes(progress.done)} / ${bytes(progress.total)}`
      : head;
  }
  if (status === null) return t("game.checking");
  if (status.error === NOT_SHELL) return t("errors.notShell");
  switch (state) {
    case "offline":
      return t("game.offline");
    case "soon":
      return t("game.soonLine");
    case "install":
      return t("game.needInstall", { size: bytes(status.download), disk: bytes(status.disk) });
    case "update":
      return t("game.needUpdate", {
        from: status.installed,
        to: status.remote,
        size: bytes(status.download),
      });
    default:
      return status.error
        ? t("game.readyOffline", { v: status.installed })
        : t("game.ready", { v: status.installed });
  }
}

// Time left of a download at the current rate: whole seconds, then whole minutes, then hours and
// minutes. `count` writes the numbers in the digits of the rate beside them.
export function timeLeft(
  t: Translate,
  done: number,
  total: number,
  rate: number,
  count: Count = (n) => n,
): string {
  const s = Math.ceil(Math.max(0, total - done) / rate);
  if (s < 60) return t("time.seconds", { n: count(s) });
  const m = Math.floor(s / 60);
  if (m < 60) return t("time.minutes", { n: count(m) });
  return t("time.hours", { h: count(Math.floor(m / 60)), m: count(m % 60) });
}

// Rate and time left, only while a download moves: two parts that the page sets left to right,
// each in its own direction, so a translated unit stays beside its number.
export function rateParts(
  t: Translate,
  bytes: Bytes,
  state: GameState,
  progress: GameProgress | null,
  count: Count = (n) => n,
): [string, string] | null {
  if (state !== "working" || !progress || progress.phase !== "download" || !(progress.rate > 0)) return null;
  return [
    `${bytes(progress.rate)}/${t("units.s")}`,
    timeLeft(t, progress.done, progress.total, progress.rate, count),
  ];
}

// What stands between the rate and the time left. Beside Arabic-Indic digits a middle dot reads
// as their zero (٠), so a language that writes other digits than 0-9 parts them by a wider space.
export function rateSeparator(locale: string): string {
  return new Intl.NumberFormat(locale).format(0) === "0" ? " · " : "\u2003";
}

// Percent of the bar, or null for a bar that runs without a value.
export function progressPercent(progress: GameProgress | null): number | null {
  if (!progress || !(progress.total > 0)) return null;
  return Math.min(100, (progress.done / progress.total) * 100);
}

// An exit code as the crash hint names it: its 32-bit pattern in upper-case hexadecimal.
export function crashCode(code: number): string {
  return "0x" + (code >>> 0).toString(16).toUpperCase();
}

// "Latest version · date · folder", each part only when known.
export function versionLine(
  t: Translate,
  locale: string,
  status: GameStatus | null,
): { remote: string; dir: string } {
  if (!status) return { remote: "", dir: "" };
  let remote = "";
  if (status.remote) {
    remote = t("game.latest", { v: status.remote });
    if (status.remoteBuilt) remote += ` · ${buildDate(locale, status.remoteBuilt)}`;
  }
  return { remote, dir: status.dir };
}

// A date-only text reads as midnight UTC, so the day is formatted in UTC too.
function buildDate(locale: string, text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return new Intl.DateTimeFormat(locale, {
    day: "numeric",
    month: "long",
    year: "numeric",
    timeZone: "UTC",
  }).format(d);
}
