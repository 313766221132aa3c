import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "./fakeInternals";
import { graphicsDefault, useGraphics, type Graphics } from "../../src/stores/useGraphics";
import { orvaldeDefault, useOrvaldeSettings, type Orvalde } from "../../src/stores/useOrvaldeSettings";
import { resetState } from "../../src/state";

// Both games' settings stores behave alike; each row names one with its commands.
const stores = [
  {
    name: "graphics",
    use: () => {
      const s = useGraphics();
      return { value: s.graphics, load: s.load, save: s.save as (v: object) => Promise<void> };
    },
    defaults: graphicsDefault as object,
    changed: { ...graphicsDefault, shadows: 0, renderScale: 0.8 } satisfies Graphics,
    other: { ...graphicsDefault, mode: 2 } satisfies Graphics,
    patch: { vsync: false },
    get: "graphics_get",
    set: "graphics_set",
    arg: "graphics",
  },
  {
    name: "orvalde",
    use: () => {
      const s = useOrvaldeSettings();
      return { value: s.orvalde, load: s.load, save: s.save as (v: object) => Promise<void> };
    },
    defaults: orvaldeDefault as object,
    changed: { ...orvaldeDefault, brightness: 1.5, lang: "ru" } satisfies Orvalde,
    other: { ...orvaldeDefault, musicOn: false } satisfies Orvalde,
    patch: { invertY: true },
    get: "orvalde_get",
    set: "orvalde_set",
    arg: "settings",
  },
];

let shell: FakeShell | undefined;

afterEach(() => {
  shell?.uninstall();
  shell = undefined;
});

describe.each(stores)("the $name store", (row) => {
  beforeEach(() => resetState());

  it("starts from the defaults and loads the core's record", async () => {
    const { value, load } = row.use();
    expect(value.value).toEqual(row.defaults);
    shell = installFakeShell({ [row.get]: () => row.changed });
    await load();
    expect(value.value).toEqual(row.changed);
    expect(shell.calls).toEqual([{ cmd: row.get, args: {} }]);
  });

  it("keeps what it held when the load is refused", async () => {
    const { value, load } = row.use();
    shell = installFakeShell({
      [row.get]: () => {
        throw "unknown path";
      },
    });
    await expect(load()).rejects.toBe("unknown path");
    expect(value.value).toEqual(row.defaults);
  });

  it("shows a save at once and sends the whole record", async () => {
    const { value, save } = row.use();
    let answer!: () => void;
    shell = installFakeShell({ [row.set]: () => new Promise<null>((ok) => (answer = () => ok(null))) });
    const saving = save(row.changed);
    expect(value.value).toEqual(row.changed);
    answer();
    await saving;
    expect(value.value).toEqual(row.changed);
    expect(shell.calls).toEqual([{ cmd: row.set, args: { [row.arg]: row.changed } }]);
  });

  it.each(["in-use: playing", "Permission denied (os error 13)"])(
    "puts the previous record back when the save is refused with %j",
    async (error) => {
      const { value, save } = row.use();
      shell = installFakeShell({
        [row.set]: () => {
          throw error;
        },
      });
      await expect(save(row.changed)).rejects.toBe(error);
      expect(value.value).toEqual(row.defaults);
    },
  );

  // Two saves on their way at once (the first `changed`, the second `other`), answered in the
  // order and with the outcome of each step; the screen ends on what the core holds.
  it.each([
    [
      "both refused",
      [
        ["first", "refuse"],
        ["second", "refuse"],
      ],
      "loaded",
    ],
    [
      "both refused, the second answered first",
      [
        ["second", "refuse"],
        ["first", "refuse"],
      ],
      "loaded",
    ],
    [
      "the first refused, the second stored",
      [
        ["first", "refuse"],
        ["second", "store"],
      ],
      "other",
    ],
    [
      "the first stored, the second refused",
      [
        ["first", "store"],
        ["second", "refuse"],
      ],
      "changed",
    ],
    [
      "the second refused, then the first stored",
      [
        ["second", "refuse"],
        ["first", "store"],
      ],
      "changed",
    ],
    [
      "the second stored, then the first refused",
      [
        ["second", "store"],
        ["first", "refuse"],
      ],
      "other",
    ],
    [
      "both stored, the second answered first",
      [
        ["second", "store"],
        ["first", "store"],
      ],
      "other",
    ],
  ] as const)("overlapping saves, %s: the screen shows the core's record", async (_, steps, end) => {
    const loaded = { ...row.defaults };
    const records: Record<string, object> = { loaded, changed: row.changed, other: row.other };
    const { value, load, save } = row.use();
    const answers: Array<{ ok: () => void; fail: (e: string) => void }> = [];
    shell = installFakeShell({
      [row.get]: () => loaded,
      [row.set]: () =>
        new Promise((ok, fail) => answers.push({ ok: () => ok(null), fail: (e: string) => fail(e) })),
    });
    await load();
    const saving = { first: save(row.changed), second: save(row.other) };
    expect(value.value).toEqual(row.other);
    for (const [which, outcome] of steps) {
      const answer = answers[which === "first" ? 0 : 1];
      if (outcome === "store") answer.ok();
      else answer.fail("in-use: playing");
      await saving[which].catch(() => {});
    }
    expect(value.value).toEqual(records[end]);
  });

  // The dialog reads the record as it opens; a change made before that read is answered is newer
  // than what the read finds. Steps in the order they are answered; the screen ends on what the
  // core holds, and the next change is built on that.
  it.each([
    ["the read, then the save stored", ["read", "store"], "changed"],
    ["the save stored, then the read", ["store", "read"], "changed"],
    ["the read, then the save refused", ["read", "refuse"], "loaded"],
    ["the save refused, then the read", ["refuse", "read"], "loaded"],
  ] as const)("a change while the opening read is on its way, %s", async (_, steps, end) => {
    const loaded = { ...row.defaults };
    const records: Record<string, object> = { loaded, changed: row.changed };
    const { value, load, save } = row.use();
    // The opening read and the first save answer when the steps say; any later call at once.
    let read: (() => void) | undefined;
    let stored: { ok: () => void; fail: (e: string) => void } | undefined;
    shell = installFakeShell({
      [row.get]: () => (read ? loaded : new Promise((ok) => (read = () => ok(loaded)))),
      [row.set]: () =>
        stored
          ? null
          : new Promise((ok, fail) => (stored = { ok: () => ok(null), fail: (e: string) => fail(e) })),
    });
    const reading = load();
    await Promise.resolve();
    const saving = save(row.changed).catch(() => {});
    for (const step of steps) {
      if (step === "read") {
        read!();
        await reading;
        // The change is still on its way: the screen keeps showing it.
        if (steps.indexOf("read") === 0) expect(value.value).toEqual(row.changed);
      } else {
        if (step === "store") stored!.ok();
        else stored!.fail("in-use: playing");
        await saving;
      }
    }
    expect(value.value).toEqual(records[end]);
    // The next change starts from what the screen shows.
    const next = { ...value.value, ...row.patch };
    await save(next);
    expect(shell.calls.filter((c) => c.cmd === row.set).at(-1)!.args).toEqual({ [row.arg]: next });
    expect(value.value).toEqual(next);
  });

  it("a refused save before any read shows the core's record from a fresh read", async () => {
    const { value, save } = row.use();
    shell = installFakeShell({
      [row.get]: () => row.other,
      [row.set]: () => {
        throw "in-use: playing";
      },
    });
    await expect(save(row.changed)).rejects.toBe("in-use: playing");
    await new Promise((r) => setTimeout(r, 0));
    expect(value.value).toEqual(row.other);
    expect(shell.calls.map((c) => c.cmd)).toEqual([row.set, row.get]);
  });

  it("a read of the wrong shape is refused and the record stays", async () => {
    const { value, load } = row.use();
    const { [Object.keys(row.defaults)[0] as never]: _, ...short } = row.changed as Record<string, unknown>;
    shell = installFakeShell({ [row.get]: () => short });
    await expect(load()).rejects.toBe(`unexpected reply to ${row.name}`);
    expect(value.value).toEqual(row.defaults);
  });

  it("outside the shell sends nothing and keeps changes in the page", async () => {
    const { value, load, save } = row.use();
    await load();
    await save(row.changed);
    expect(value.value).toEqual(row.changed);
  });
});
