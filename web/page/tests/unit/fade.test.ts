import { describe, expect, test } from "vitest";
import { ease, easeInverse, fadeLevelAt, fadeLevelStart } from "../../src/lib/fade";

describe("the fade's curve, cubic-bezier(0.4, 0, 0.2, 1)", () => {
  test.each([
    [-1, 0],
    [0, 0],
    [0.1, 0.02586],
    [0.25, 0.23659],
    [0.5, 0.77556],
    [0.75, 0.95937],
    [0.9, 0.99435],
    [1, 1],
    [2, 1],
  ])("at %d it is %d", (progress, opacity) => {
    expect(ease(progress)).toBeCloseTo(opacity, 4);
  });

  test.each([0.05, 0.2, 0.5, 0.8, 0.95])("its inverse finds %d again", (progress) => {
    expect(easeInverse(ease(progress))).toBeCloseTo(progress, 6);
  });
});

describe("the fade's steps", () => {
  test.each([1, 2, 12, 30])("%d steps: each comes once, in order, nearest to the curve", (steps) => {
    let last = 0;
    for (let i = 0; i <= 4000; i++) {
      const progress = i / 4000;
      const level = fadeLevelAt(progress, steps);
      expect(level - last).toBeGreaterThanOrEqual(0);
      expect(level - last).toBeLessThanOrEqual(1);
      if (progress < 1)
        expect(Math.abs(level / steps - ease(progress))).toBeLessThanOrEqual(0.5 / steps + 1e-9);
      last = level;
    }
    expect(last).toBe(steps);
  });

  test.each([1, 12])("%d steps: a step begins where the one before ends", (steps) => {
    for (let level = 1; level <= steps; level++) {
      const start = fadeLevelStart(level, steps);
      expect(start).toBeGreaterThan(level > 1 ? fadeLevelStart(level - 1, steps) : 0);
      expect(start).toBeLessThan(1);
      expect(fadeLevelAt(start + 1e-6, steps)).toBe(level);
      expect(fadeLevelAt(start - 1e-6, steps)).toBe(level - 1);
    }
  });
});
