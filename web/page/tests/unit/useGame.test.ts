import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nextTick } from "vue";
import { resetState } from "../../src/state";
import { askStatusEarly, gameState, isCrash, useGame, type GameStatus } from "../../src/stores/useGame";
import { useSettings } from "../../src/stores/useSettings";
import { installFakeShell, type FakeShell } from "./fakeInternals";

const status = (over: Partial<GameStatus> = {}): GameStatus => ({
  dir: "/games/g",
  installed: null,
  remote: null,
  remoteBuilt: null,
  download: 0,
  disk: 0,
  playable: false,
  error: null,
  ...over,
});

// A reply that the test releases by hand, to order replies as a slow network would.
function deferred<T>() {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Each test starts with the page's shared state as a freshly loaded page has it.
async function freshStores() {
  resetState();
  const settings = useSettings();
  const select = (id: string) => {
    settings.settings.value = { ...settings.settings.value, game: id };
  };
  return { game: useGame(), select };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  delete (window as unknown as Record<string, unknown>).__QX_SHELL__;
});

describe("derived state", () => {
  it.each([
    ["a job runs, whatever the status", "install", status({ installed: "1", playable: true }), "working"],
    ["a job runs before any status", "repair", null, "working"],
    ["no status yet", null, null, "loading"],
    ["not installed, published", null, status({ remote: "2" }), "install"],
    ["not installed, not published", null, status({ error: "not-published" }), "soon"],
    ["not installed, feed unreachable", null, status({ error: "connect: refused" }), "offline"],
    ["not installed, no error and no remote", null, status(), "offline"],
    ["installed, not playable, published", null, status({ installed: "1", remote: "1" }), "install"],
    [
      "installed, not playable, not published",
      null,
      status({ installed: "1", error: "not-published" }),
      "soon",
    ],
    ["installed, not playable, other error", null, status({ installed: "1", error: "timeout" }), "offline"],
    [
      "empty installed version counts as absent",
      null,
      status({ installed: "", playable: true, remote: "2" }),
      "install",
    ],
    ["playable, newer remote", null, status({ installed: "1", playable: true, remote: "2" }), "update"],
    [
      "playable, same remote, chunks missing",
      null,
      status({ installed: "2", playable: true, remote: "2", download: 1 }),
      "update",
    ],
    [
      "playable, same remote, nothing missing",
      null,
      status({ installed: "2", playable: true, remote: "2" }),
      "ready",
    ],
    [
      "playable, feed unreachable",
      null,
      status({ installed: "2", playable: true, error: "timeout" }),
      "ready",
    ],
    [
      "playable, empty remote counts as absent",
      null,
      status({ installed: "2", playable: true, remote: "", download: 5 }),
      "ready",
    ],
    ["outside the shell", null, status({ dir: "", error: "not-shell" }), "offline"],
  ] as const)("%s", (_name, working, st, want) => {
    expect(gameState(working, st)).toBe(want);
  });
});

describe("crash rule", () => {
  it.each([
    [null, 5, false],
    [0, 5, false],
    [1, 299, true],
    [1, 300, false],
    [1, 3000, false],
    [-1073741819, 2, true],
  ])("code %s after %d s", (code, seconds, crash) => {
    expect(isCrash({ code, seconds })).toBe(crash);
  });

  it("a closed game clears playing, keeps a crash code and reloads", async () => {
    const shell = installFakeShell({ game_status: () => status({ installed: "1", playable: true }) });
    const { game } = await freshStores();
    await game.listenProgress();
    game.playing.value = true;
    const before = shell.calls.filter((c) => c.cmd === "game_status").length;
    shell.emit("game://closed", { code: -1, seconds: 12 });
    await flush();
    expect(game.playing.value).toBe(false);
    expect(game.crashed.value).toBe(-1);
    expect(shell.calls.filter((c) => c.cmd === "game_status").length).toBe(before + 3);

    game.crashed.value = 0;
    game.playing.value = true;
    shell.emit("game://closed", { code: 1, seconds: 300 });
    await flush();
    expect(game.playing.value).toBe(false);
    expect(game.crashed.value).toBe(0);
  });
});

describe("a game that ends at once", () => {
  // The watcher's "game://closed" may come before `game_play`'s own answer: the store ends in the
  // state of the last event, whatever the order, and the crash still counts.
  it.each([
    ["the exit before the answer", true],
    ["the answer before the exit", false],
  ])("%s: not playing afterwards, the crash kept", async (_what, exitFirst) => {
    const answer = deferred<null>();
    const shell = installFakeShell({
      game_status: () => status({ installed: "1", playable: true }),
      game_play: () => answer.promise,
    });
    const { game } = await freshStores();
    await game.listenProgress();
    const playing = game.play();
    await flush();
    const exit = () => shell.emit("game://closed", { code: 127, seconds: 0 });
    if (exitFirst) exit();
    answer.resolve(null);
    await playing;
    if (!exitFirst) {
      expect(game.playing.value).toBe(true);
      exit();
    }
    await flush();
    expect(game.playing.value).toBe(false);
    expect(game.crashed.value).toBe(127);
  });

  it("a second run after one that ended at once is followed again", async () => {
    let exitAtOnce = true;
    const shell: FakeShell = installFakeShell({
      game_status: () => status({ installed: "1", playable: true }),
      game_play: () => {
        if (exitAtOnce) shell.emit("game://closed", { code: 1, seconds: 0 });
        return null;
      },
    });
    const { game } = await freshStores();
    await game.listenProgress();
    await game.play();
    expect(game.playing.value).toBe(false);
    exitAtOnce = false;
    await game.play();
    expect(game.playing.value).toBe(true);
  });
});

describe("refresh", () => {
  it("asks for every game at once and lands each reply", async () => {
    const shell = installFakeShell({ game_status: ({ game }) => status({ dir: `/games/${game}` }) });
    const { game } = await freshStores();
    await game.refresh();
    expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["game_status", { game: "glimmerdale" }],
      ["game_status", { game: "orvalde" }],
      ["game_status", { game: "orvalde-test" }],
    ]);
    expect(Object.keys(game.all.value).sort()).toEqual(["glimmerdale", "orvalde", "orvalde-test"]);
    expect(game.status.value?.dir).toBe("/games/glimmerdale");
  });

  it("takes the answers asked for as the page started, once, and then asks again", async () => {
    let round = 0;
    const shell = installFakeShell({ game_status: ({ game }) => status({ dir: `/${round}/${game}` }) });
    const { game } = await freshStores();
    const asked = () => shell.calls.filter((c) => c.cmd === "game_status").length;
    askStatusEarly();
    askStatusEarly();
    expect(asked()).toBe(3);
    round = 1;
    await game.refresh();
    expect(asked()).toBe(3);
    expect(game.status.value?.dir).toBe("/0/glimmerdale");
    expect(game.all.value.orvalde?.dir).toBe("/0/orvalde");
    await game.refresh();
    expect(asked()).toBe(6);
    expect(game.status.value?.dir).toBe("/1/glimmerdale");
  });

  it("an early answer's failure is the first reload's", async () => {
    const early = deferred<GameStatus>();
    let calls = 0;
    installFakeShell({ game_status: () => (calls++ === 0 ? early.promise : status()) });
    const { game } = await freshStores();
    askStatusEarly();
    const first = game.refresh();
    early.reject("feed: connection refused");
    await expect(first).rejects.toBe("feed: connection refused");
    await game.refresh();
    expect(game.status.value).toEqual(status());
  });

  it("a reply becomes the status only for the game current when it lands", async () => {
    const replies: Record<string, ReturnType<typeof deferred<GameStatus>>> = {};
    installFakeShell({
      game_status: ({ game }) => {
        replies[game as string] = deferred<GameStatus>();
        return replies[game as string].promise;
      },
    });
    const { game, select } = await freshStores();
    const run = game.refresh();
    await flush();
    replies["glimmerdale"].resolve(status({ dir: "/g" }));
    await flush();
    expect(game.status.value?.dir).toBe("/g");

    select("orvalde");
    replies["orvalde-test"].resolve(status({ dir: "/t" }));
    await flush();
    expect(game.status.value?.dir).toBe("/g"); // not the current game's
    replies["orvalde"].resolve(status({ dir: "/o" }));
    await run;
    expect(game.status.value?.dir).toBe("/o");
    expect(game.all.value["orvalde-test"].dir).toBe("/t");
  });

  it("fails only with the failure of the game current when it began", async () => {
    const replies: Record<string, ReturnType<typeof deferred<GameStatus>>> = {};
    installFakeShell({
      game_status: ({ game }) => {
        replies[game as string] = deferred<GameStatus>();
        return replies[game as string].promise;
      },
    });
    const { game, select } = await freshStores();
    game.all.value = { glimmerdale: status({ dir: "/old-g" }) };
    game.status.value = game.all.value.glimmerdale;

    const run = game.refresh();
    await flush();
    select("orvalde");
    replies["orvalde"].reject("unknown game: orvalde");
    replies["orvalde-test"].resolve(status({ dir: "/t" }));
    replies["glimmerdale"].reject("disk on fire");
    await expect(run).rejects.toBe("disk on fire");
    expect(game.all.value.glimmerdale.dir).toBe("/old-g"); // a failed game keeps its entry
    expect(game.all.value.orvalde).toBeUndefined();

    // The other way round: the new current game's failure is dropped when the reload began elsewhere.
    select("glimmerdale");
    const again = game.refresh();
    await flush();
    replies["glimmerdale"].resolve(status({ dir: "/g" }));
    replies["orvalde-test"].resolve(status({ dir: "/t" }));
    replies["orvalde"].reject("boom");
    await expect(again).resolves.toBeUndefined();
  });

  // Two reloads on their way for the same games; the older one (asked before an uninstall) answers
  // last, or fails last. The newer reply stays on screen and in `all`.
  it.each([
    [
      "answers",
      (d: ReturnType<typeof deferred<GameStatus>>) =>
        d.resolve(status({ dir: "/old", remote: "2", installed: "2", playable: true })),
    ],
    ["fails", (d: ReturnType<typeof deferred<GameStatus>>) => d.reject("timeout")],
  ] as const)("a reply to an older reload that %s after a newer one changes nothing", async (_, late) => {
    const replies: Array<ReturnType<typeof deferred<GameStatus>>> = [];
    installFakeShell({
      game_status: () => {
        const d = deferred<GameStatus>();
        replies.push(d);
        return d.promise;
      },
    });
    const { game } = await freshStores();
    const older = game.refresh();
    const newer = game.refresh();
    await flush();
    expect(replies).toHaveLength(6);
    const uninstalled = status({ dir: "/new", remote: "2" });
    replies.slice(3).forEach((d) => d.resolve(uninstalled));
    await newer;
    expect(game.state.value).toBe("install");
    late(replies[0]);
    replies.slice(1, 3).forEach((d) => d.resolve(status({ dir: "/old" })));
    await older.catch(() => {});
    expect(game.status.value).toEqual(uninstalled);
    expect(game.state.value).toBe("install");
    expect(Object.values(game.all.value).map((s) => s.dir)).toEqual(["/new", "/new", "/new"]);
  });

  it("outside the shell sets the fixed record and sends nothing", async () => {
    const { game } = await freshStores();
    game.all.value = { orvalde: status({ dir: "/kept" }) };
    await game.refresh();
    await game.listenProgress();
    expect(game.status.value).toEqual(status({ dir: "", error: "not-shell" }));
    expect(game.state.value).toBe("offline");
    expect(game.all.value.orvalde.dir).toBe("/kept");
  });
});

describe("reset", () => {
  it("shows a game seen before at once and a new one as loading", async () => {
    const replies: ReturnType<typeof deferred<GameStatus>>[] = [];
    installFakeShell({
      game_status: () => {
        const d = deferred<GameStatus>();
        replies.push(d);
        return d.promise;
      },
    });
    const { game, select } = await freshStores();
    game.all.value = { orvalde: status({ dir: "/o", remote: "3" }) };
    game.status.value = status({ dir: "/g" });

    select("orvalde");
    const seen = game.reset();
    expect(game.status.value?.dir).toBe("/o");
    expect(game.state.value).toBe("install");
    // The test edition's reply fails, so it stays a game never seen.
    replies[0].resolve(status({ dir: "/new" }));
    replies[1].resolve(status({ dir: "/new" }));
    replies[2].reject("timeout");
    await seen;
    expect(game.all.value["orvalde-test"]).toBeUndefined();

    select("orvalde-test");
    const fresh = game.reset();
    expect(game.status.value).toBeNull();
    expect(game.state.value).toBe("loading");
    await flush();
    replies.forEach((d) => d.resolve(status({ dir: "/t", remote: "1" })));
    await fresh;
    expect(game.state.value).toBe("install");
  });
});

describe("run", () => {
  it.each([
    ["install", false, null],
    ["update", false, null],
    ["repair", true, null],
    ["install", false, "cancelled"],
    ["update", false, "busy"],
    ["repair", true, "in-use: playing"],
  ] as const)(
    "%s (repair %s) replying %s reloads, then clears the job and answers",
    async (mode, repair, error) => {
      const job = deferred<null>();
      const reload = deferred<GameStatus>();
      const shell = installFakeShell({
        game_update: () => job.promise,
        game_status: () => reload.promise,
      });
      const { game } = await freshStores();
      game.progress.value = { phase: "done", done: 1, total: 1, rate: 0 };

      const running = game.run(mode);
      expect(game.working.value).toBe(mode);
      expect(game.progress.value).toBeNull();
      expect(game.state.value).toBe("working");
      await flush();
      game.progress.value = { phase: "download", done: 1, total: 2, rate: 3 };
      expect(shell.calls).toEqual([{ cmd: "game_update", args: { game: "glimmerdale", repair } }]);

      if (error) job.reject(error);
      else job.resolve(null);
      await flush();
      // The job stays until the reload after it has answered, so the old state never shows between.
      expect(game.working.value).toBe(mode);
      reload.resolve(status({ installed: "1", playable: true, remote: "1" }));
      const outcome = await running.then(
        () => null,
        (e) => e,
      );
      expect(outcome).toBe(error);
      expect(game.working.value).toBeNull();
      expect(game.progress.value).toBeNull();
      expect(shell.calls.filter((c) => c.cmd === "game_status")).toHaveLength(3);
      expect(game.state.value).toBe("ready");
    },
  );

  it("a failed reload after the job is swallowed", async () => {
    installFakeShell({ game_update: () => null, game_status: () => Promise.reject("offline") });
    const { game } = await freshStores();
    await expect(game.run("install")).resolves.toBeUndefined();
  });
});

describe("the other commands", () => {
  it("send the current game and change state only on success", async () => {
    let fail = "";
    const answer = () => (fail ? Promise.reject(fail) : null);
    const shell = installFakeShell({
      game_play: answer,
      game_uninstall: answer,
      game_cancel: answer,
      game_open_dir: answer,
      game_open_logs: answer,
      game_status: () => status(),
    });
    const { game, select } = await freshStores();
    select("orvalde");

    fail = "in-use: playing";
    await expect(game.play()).rejects.toBe("in-use: playing");
    expect(game.playing.value).toBe(false);
    await expect(game.uninstall()).rejects.toBe("in-use: playing");
    expect(shell.calls.some((c) => c.cmd === "game_status")).toBe(false);

    fail = "";
    await game.play();
    expect(game.playing.value).toBe(true);
    await game.uninstall();
    await game.cancel();
    await game.openDir();
    await game.openLogs();
    expect(shell.calls.filter((c) => c.cmd !== "game_status").map((c) => [c.cmd, c.args])).toEqual([
      ["game_play", { game: "orvalde" }],
      ["game_uninstall", { game: "orvalde" }],
      ["game_play", { game: "orvalde" }],
      ["game_uninstall", { game: "orvalde" }],
      ["game_cancel", {}],
      ["game_open_dir", { game: "orvalde" }],
      ["game_open_logs", {}],
    ]);
    expect(shell.calls.filter((c) => c.cmd === "game_status")).toHaveLength(3);
  });
});

describe("listenProgress", () => {
  it("subscribes once, also when called twice at the same time", async () => {
    const shell = installFakeShell({});
    const { game } = await freshStores();
    await Promise.all([game.listenProgress(), game.listenProgress()]);
    await game.listenProgress();
    const listens = shell.calls.filter((c) => c.cmd === "plugin:event|listen").map((c) => c.args.event);
    expect(listens).toEqual(["game://progress", "game://closed"]);

    shell.emit("game://progress", { phase: "scan", done: 1, total: 4, rate: 0 });
    await nextTick();
    expect(game.progress.value).toEqual({ phase: "scan", done: 1, total: 4, rate: 0 });
  });
});

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
