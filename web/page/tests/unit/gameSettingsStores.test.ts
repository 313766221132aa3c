import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "./fakeInternals";
import { graphicsDefault, useGraphics, type Graphics } from "../../src/stores/useGraphics";
import { orvaldeDefault, useOrvaldeSettings, type Orvalde } from "../../src/stores/useOrvaldeSettings";
import { useState } from "../../src/state";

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
    get: "orvalde_get",
    set: "orvalde_set",
    arg: "settings",
  },
];

let shell: FakeShell | undefined;

function reset(key: string, defaults: object) {
  useState(key, () => ({ ...defaults })).value = { ...defaults };
}

afterEach(() => {
  shell?.uninstall();
  shell = undefined;
});

describe.each(stores)("the $name store", (row) => {
  beforeEach(() => reset(row.name, row.defaults));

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

  it("undoes only its own step when an earlier save fails after a later one succeeded", async () => {
    const { value, save } = row.use();
    const pending: Array<{ ok: () => void; fail: (e: string) => void }> = [];
    shell = installFakeShell({
      [row.set]: () =>
        new Promise((ok, fail) => pending.push({ ok: () => ok(null), fail: (e: string) => fail(e) })),
    });
    const first = save(row.changed);
    const second = save(row.other);
    pending[1].ok();
    await second;
    pending[0].fail("in-use: playing");
    await expect(first).rejects.toBe("in-use: playing");
    // The first save replaced the defaults, so the defaults come back.
    expect(value.value).toEqual(row.defaults);
  });

  it("outside the shell sends nothing and keeps changes in the page", async () => {
    const { value, load, save } = row.use();
    await load();
    await save(row.changed);
    expect(value.value).toEqual(row.changed);
  });
});
