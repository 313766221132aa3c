// The self-update store: what it sends, the four shared values through a look and an install, and
// the main page's ten-minute look (which does not pause for a game job).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetState } from "../../src/state";
import { useSelfUpdate } from "../../src/stores/useSelfUpdate";
import { installFakeShell, type FakeShell, type Handler } from "./fakeInternals";

const release = { version: "0.1.27", notes: "Faster downloads" };

// Resolves or rejects when the test says so.
function gate<T>() {
  let open!: (v: T) => void;
  let fail!: (e: unknown) => void;
  const promise = new Promise<T>((ok, no) => {
    open = ok;
    fail = no;
  });
  return { promise, open, fail };
}

describe("useSelfUpdate", () => {
  let shell: FakeShell | undefined;
  beforeEach(() => resetState());
  afterEach(() => {
    shell?.uninstall();
    shell = undefined;
    vi.restoreAllMocks();
  });

  it("outside the shell sends nothing and never shows a release", async () => {
    const s = useSelfUpdate();
    await s.look();
    await s.install();
    expect(s.update.value).toBeNull();
    expect(s.installing.value).toBe(false);
  });

  it("keeps the last answer: a release, then null; a failed look changes nothing and only warns", async () => {
    const answers: Array<() => unknown> = [
      () => release,
      () => {
        throw "poisoned lock: another task failed inside";
      },
      () => null,
    ];
    shell = installFakeShell({ self_update_check: () => answers.shift()!() });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const s = useSelfUpdate();
    await s.look();
    expect(s.update.value).toEqual(release);
    await s.look();
    expect(s.update.value).toEqual(release);
    expect(warn).toHaveBeenCalledWith(
      "[лаунчер] проверка обновления:",
      "poisoned lock: another task failed inside",
    );
    await s.look();
    expect(s.update.value).toBeNull();
    expect(shell.calls).toEqual([
      { cmd: "self_update_check", args: {} },
      { cmd: "self_update_check", args: {} },
      { cmd: "self_update_check", args: {} },
    ]);
    // Shared state: a second user of the store sees the same values.
    expect(useSelfUpdate().update.value).toBeNull();
  });

  it("starts every install without the last attempt's figures", async () => {
    const attempts: Array<ReturnType<typeof gate<null>>> = [];
    const channels: string[] = [];
    shell = installFakeShell({
      self_update_check: () => release,
      self_update_install: ({ progress }) => {
        channels.push(progress);
        attempts.push(gate<null>());
        return attempts.at(-1)!.promise;
      },
    });
    const s = useSelfUpdate();
    await s.look();
    const first = s.install();
    await Promise.resolve();
    shell.channel(channels[0]).send({ got: 30, size: 40 });
    expect([s.got.value, s.size.value]).toEqual([30, 40]);
    attempts[0].fail("connection reset");
    await expect(first).rejects.toBe("connection reset");
    void s.install().catch(() => {});
    expect([s.installing.value, s.got.value, s.size.value]).toEqual([true, 0, 0]);
  });

  it("does nothing without a pending release", async () => {
    shell = installFakeShell({});
    await useSelfUpdate().install();
    expect(shell.calls).toEqual([]);
  });

  it("follows the download on its channel, source by source, then asks for the restart", async () => {
    const installed = gate<null>();
    let channel = "";
    shell = installFakeShell({
      self_update_check: () => release,
      self_update_install: ({ progress }) => {
        channel = progress;
        return installed.promise;
      },
      "plugin:process|restart": () => null,
    });
    const s = useSelfUpdate();
    await s.look();
    s.got.value = 5; // left over from an earlier attempt
    const done = s.install();
    expect(s.installing.value).toBe(true);
    expect(s.got.value).toBe(0);
    await Promise.resolve();
    expect(channel).toMatch(/^__QX_CHANNEL__:\d+$/);
    const ch = shell.channel(channel);
    // The state after each message: [got, size].
    const table: Array<[{ got: number; size: number | null }, [number, number]]> = [
      [{ got: 4096, size: 41_943_040 }, [4096, 41_943_040]],
      [{ got: 10_485_760, size: 41_943_040 }, [10_485_760, 41_943_040]],
      [{ got: 0, size: null }, [0, 0]], // the mirror failed: the site is tried from the start
      [{ got: 65_536, size: null }, [65_536, 0]], // a server that sends no length
      [{ got: 131_072, size: 41_943_040 }, [131_072, 41_943_040]],
    ];
    for (const [message, [got, size]] of table) {
      ch.send(message);
      expect([s.got.value, s.size.value]).toEqual([got, size]);
    }
    expect(s.installing.value).toBe(true);
    installed.open(null);
    await done;
    expect(s.installing.value).toBe(false);
    expect(shell.calls.map((c) => c.cmd)).toEqual([
      "self_update_check",
      "self_update_install",
      "plugin:process|restart",
    ]);
    expect(shell.calls[2].args).toEqual({});
    // Shown only while installing; kept afterwards.
    expect([s.got.value, s.size.value]).toEqual([131_072, 41_943_040]);
  });

  it.each<[string, Record<string, Handler>, string[]]>([
    [
      "the install",
      { self_update_install: () => Promise.reject("signature mismatch") },
      ["self_update_install"],
    ],
    [
      "the restart",
      { self_update_install: () => null, "plugin:process|restart": () => Promise.reject("not allowed") },
      ["self_update_install", "plugin:process|restart"],
    ],
  ])(
    "passes a failure of %s on, ends installing and keeps the release for another try",
    async (_, handlers, sent) => {
      shell = installFakeShell({ self_update_check: () => release, ...handlers });
      const s = useSelfUpdate();
      await s.look();
      await expect(s.install()).rejects.toBeTruthy();
      expect(s.installing.value).toBe(false);
      expect(s.update.value).toEqual(release);
      expect(shell.calls.slice(1).map((c) => c.cmd)).toEqual(sent);
      await expect(s.install()).rejects.toBeTruthy();
      expect(shell.calls.filter((c) => c.cmd === "self_update_install")).toHaveLength(2);
    },
  );

  it("a look during an install replaces the release without touching the install", async () => {
    const installed = gate<null>();
    const answers = [release, { version: "0.1.28", notes: null }];
    shell = installFakeShell({
      self_update_check: () => answers.shift(),
      self_update_install: () => installed.promise,
      "plugin:process|restart": () => null,
    });
    const s = useSelfUpdate();
    await s.look();
    const done = s.install();
    await s.look();
    expect(s.update.value).toEqual({ version: "0.1.28", notes: null });
    expect(s.installing.value).toBe(true);
    installed.open(null);
    await done;
    expect(shell.calls.filter((c) => c.cmd === "self_update_install")).toHaveLength(1);
  });
});
