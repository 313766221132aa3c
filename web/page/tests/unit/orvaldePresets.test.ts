import { describe, expect, it } from "vitest";
import {
  orvaldeDefault,
  orvaldePresetOf,
  orvaldePresets,
  orvaldeTabKeys,
  type Orvalde,
  type OrvaldePreset,
} from "../../src/stores/useOrvaldeSettings";

const presetFields = Object.keys(orvaldePresets[0]) as (keyof OrvaldePreset)[];

function withPreset(i: number, base: Orvalde = orvaldeDefault): Orvalde {
  return { ...base, ...orvaldePresets[i] };
}

// A value of the field that no preset row holds.
function offPreset(field: keyof OrvaldePreset, row: OrvaldePreset): number | boolean {
  const v = row[field];
  return typeof v === "boolean" ? !v : 99;
}

describe("orvaldePresetOf", () => {
  it.each([0, 1, 2, 3])("recognises preset %i, whatever the other fields hold", (i) => {
    expect(orvaldePresetOf(withPreset(i))).toBe(i);
    const elsewhere: Orvalde = {
      ...orvaldeDefault,
      full: true,
      wide: 1024,
      high: 768,
      driver: "vulkan",
      music: 0.3,
      lang: "ru",
    };
    expect(orvaldePresetOf(withPreset(i, elsewhere))).toBe(i);
  });

  it("gives the high preset for the defaults", () => {
    expect(orvaldePresetOf({ ...orvaldeDefault })).toBe(2);
  });

  const changes = [0, 1, 2, 3].flatMap((i) => presetFields.map((f) => [i, f] as const));
  it.each(changes)("preset %i with %s changed is custom", (i, field) => {
    const o = withPreset(i);
    const changed = { ...o, [field]: offPreset(field, orvaldePresets[i]) };
    expect(orvaldePresetOf(changed)).toBe(-1);
  });

  it("shadows 4 from the defaults is custom; the maximum row then matches as a whole", () => {
    const o = { ...orvaldeDefault, shadows: 4 };
    expect(orvaldePresetOf(o)).toBe(-1);
    expect(orvaldePresetOf({ ...o, ...orvaldePresets[3] })).toBe(3);
  });

  it("compares by type as well as value", () => {
    const o = { ...orvaldeDefault, renderScale: "4" } as unknown as Orvalde;
    expect(orvaldePresetOf(o)).toBe(-1);
    const b = { ...orvaldeDefault, ssao: 0 } as unknown as Orvalde;
    expect(orvaldePresetOf(b)).toBe(-1);
  });
});

describe("orvaldeTabKeys", () => {
  it("covers every field but the game language exactly once", () => {
    const listed = [...orvaldeTabKeys.graphics, ...orvaldeTabKeys.sound, ...orvaldeTabKeys.play];
    expect([orvaldeTabKeys.graphics.length, orvaldeTabKeys.sound.length, orvaldeTabKeys.play.length]).toEqual(
      [18, 7, 19],
    );
    expect(new Set(listed).size).toBe(listed.length);
    expect([...listed, "lang"].sort()).toEqual(Object.keys(orvaldeDefault).sort());
  });

  it("lists the preset fields on the graphics tab", () => {
    for (const f of presetFields) expect(orvaldeTabKeys.graphics).toContain(f);
  });
});
