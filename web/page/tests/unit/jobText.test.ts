import { describe, expect, it } from "vitest";
import {
  crashCode,
  progressPercent,
  rateParts,
  rateSeparator,
  statusLine,
  timeLeft,
  versionLine,
} from "../../src/lib/jobText";
import type { GameProgress, GameStatus } from "../../src/stores/useGame";

// Keys and their arguments stay visible, so a case names exactly the text the page asks for.
const t = (key: string, params?: Record<string, unknown>) =>
  params ? `${key}${JSON.stringify(params)}` : key;
const bytes = (n: number) => `${n}B`;

const base: GameStatus = {
  dir: "/games/x",
  installed: null,
  remote: "1.2",
  remoteBuilt: null,
  download: 500,
  disk: 900,
  playable: false,
  error: null,
};
const prog = (phase: GameProgress["phase"], done = 0, total = 0, rate = 0): GameProgress => ({
  phase,
  done,
  total,
  rate,
});

describe("time left", () => {
  it.each([
    [0, 10_000_000, 1_000_000, 'time.seconds{"n":10}'],
    [0, 59, 1, 'time.seconds{"n":59}'],
    [0, 60, 1, 'time.minutes{"n":1}'],
    [0, 3599, 1, 'time.minutes{"n":59}'],
    [0, 3600, 1, 'time.hours{"h":1,"m":0}'],
    [0, 3700, 1, 'time.hours{"h":1,"m":1}'],
    [1, 3, 2, 'time.seconds{"n":1}'], // 1 s rounds up, never down to 0
    [10, 5, 2, 'time.seconds{"n":0}'], // done past total
  ])("%d of %d at %d/s", (done, total, rate, want) => {
    expect(timeLeft(t, done, total, rate)).toBe(want);
  });
});

describe("rate and time left", () => {
  it.each([
    ["working", prog("download", 0, 10_000_000, 1_000_000), ["1000000B/units.s", 'time.seconds{"n":10}']],
    ["working", prog("download", 0, 100, 0), null],
    ["working", prog("apply", 0, 100, 50), null],
    ["working", null, null],
    ["ready", prog("download", 0, 100, 50), null],
  ] as const)("%s %j", (state, p, want) => {
    expect(rateParts(t, bytes, state, p)).toEqual(want);
  });
});

describe("progress bar value", () => {
  it.each([
    [null, null],
    [prog("manifest"), null],
    [prog("apply", 0, 0), null],
    [prog("download", 50, 200), 25],
    [prog("download", 300, 200), 100],
  ])("%j", (p, want) => {
    expect(progressPercent(p)).toBe(want);
  });
});

describe("crash code", () => {
  it.each([
    [1, "0x1"],
    [255, "0xFF"],
    [-1, "0xFFFFFFFF"],
    [-1073741819, "0xC0000005"],
    [-2147483648, "0x80000000"],
  ])("%d", (code, want) => {
    expect(crashCode(code)).toBe(want);
  });
});

describe("status line", () => {
  it.each([
    ["working", null, null, "phase.manifest"],
    ["working", base, prog("scan", 5, 10), "phase.scan"],
    ["working", base, prog("download", 5, 10), "phase.download 5B / 10B"],
    ["working", base, prog("apply", 5, 10), "phase.apply"],
    ["loading", null, null, "game.checking"],
    ["offline", { ...base, remote: null, error: "not-shell" }, null, "errors.notShell"],
    ["offline", { ...base, remote: null, error: "connection refused" }, null, "game.offline"],
    ["soon", { ...base, remote: null, error: "not-published" }, null, "game.soonLine"],
    ["install", base, null, 'game.needInstall{"size":"500B","disk":"900B"}'],
    [
      "update",
      { ...base, installed: "1.1", playable: true },
      null,
      'game.needUpdate{"from":"1.1","to":"1.2","size":"500B"}',
    ],
    ["ready", { ...base, installed: "1.2", playable: true, download: 0 }, null, 'game.ready{"v":"1.2"}'],
    [
      "ready",
      { ...base, installed: "1.2", playable: true, remote: null, error: "timeout" },
      null,
      'game.readyOffline{"v":"1.2"}',
    ],
  ] as const)("%s %j %j", (state, status, p, want) => {
    expect(statusLine(t, bytes, state, status as GameStatus | null, p)).toBe(want);
  });
});

describe("version line", () => {
  it.each([
    [null, { remote: "", dir: "" }],
    [
      { ...base, remote: null, dir: "" },
      { remote: "", dir: "" },
    ],
    [
      { ...base, remote: null },
      { remote: "", dir: "/games/x" },
    ],
    [
      { ...base, dir: "" },
      { remote: 'game.latest{"v":"1.2"}', dir: "" },
    ],
    [
      { ...base, remoteBuilt: "2026-03-14" },
      { remote: 'game.latest{"v":"1.2"} · March 14, 2026', dir: "/games/x" },
    ],
  ])("%j", (status, want) => {
    expect(versionLine(t, "en", status)).toEqual(want);
  });

  it("writes the build date in the page's language", () => {
    const { remote } = versionLine(t, "de", { ...base, remoteBuilt: "2026-03-14" });
    expect(remote).toContain("14. März 2026");
  });
});

describe("rate line in the language's digits", () => {
  const arabic = (n: number) => new Intl.NumberFormat("ar-u-nu-arab").format(n);
  it.each([
    [0, 12, 1, 'time.seconds{"n":"١٢"}'],
    [0, 3700, 1, 'time.hours{"h":"١","m":"١"}'],
  ])("%d of %d at %d/s", (done, total, rate, want) => {
    expect(timeLeft(t, done, total, rate, arabic)).toBe(want);
  });
  it.each([
    ["en", " · "],
    ["de", " · "],
    // A middle dot beside Arabic-Indic digits reads as their zero.
    ["ar-u-nu-arab", "\u2003"],
  ])("%s parts rate and time by %j", (locale, want) => {
    expect(rateSeparator(locale)).toBe(want);
  });
});
