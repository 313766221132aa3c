// The timer of the page's screens: one run pending at a time, and nothing of it left once the
// scope that made it has ended. Real timers throughout; an absence is read only after a clock of
// the test's own, started later on the same period, has ticked past it.
import { effectScope } from "vue";
import { describe, expect, test } from "vitest";
import { useTimer } from "../../src/composables/useTimer";
import { ticks as tick } from "./ticks";

const MS = 10;

const ticks = (n: number) => tick(n, MS);

function counter() {
  const c = { runs: 0, run: () => void c.runs++ };
  return c;
}

describe("a timer", () => {
  test.each([
    { name: "after runs once", start: "after", want: [1, 0] },
    { name: "every repeats", start: "every", want: [4, 0] },
    { name: "a second after takes the first's place", start: "after,after", want: [0, 1] },
    { name: "an after takes a repeat's place", start: "every,after", want: [0, 1] },
    { name: "a repeat takes an after's place", start: "after,every", want: [0, 4] },
    { name: "stop ends what is pending", start: "every,stop", want: [0, 0] },
  ])("$name", async ({ start, want }) => {
    const timer = useTimer();
    const [a, b] = [counter(), counter()];
    const runs = [a, b];
    start.split(",").forEach((op, i) => {
      if (op === "stop") timer.stop();
      else timer[op as "after" | "every"](MS, runs[i]!.run);
    });
    await ticks(4);
    timer.stop();
    expect(runs.map((r) => r.runs)).toEqual(want);
  });

  test("is pending until its one run, and while it repeats", async () => {
    const timer = useTimer();
    expect(timer.pending).toBe(false);
    timer.after(MS, () => {});
    expect(timer.pending).toBe(true);
    await ticks(2);
    expect(timer.pending).toBe(false);
    timer.every(MS, () => {});
    await ticks(2);
    expect(timer.pending).toBe(true);
    timer.stop();
    expect(timer.pending).toBe(false);
  });
});

describe("a timer of a scope", () => {
  test("ends with its scope, repeating or once", async () => {
    const scope = effectScope();
    const [repeat, once] = [counter(), counter()];
    const timers = scope.run(() => {
      const r = useTimer();
      r.every(MS, repeat.run);
      const o = useTimer();
      o.after(3 * MS, once.run);
      return [r, o];
    })!;
    await ticks(1);
    // It ran while the scope lived.
    expect(repeat.runs).toBeGreaterThan(0);
    scope.stop();
    const atStop = repeat.runs;
    expect(timers.map((t) => t.pending)).toEqual([false, false]);
    await ticks(6);
    expect(repeat.runs).toBe(atStop);
    expect(once.runs).toBe(0);
  });

  test("starts nothing once its scope has ended", async () => {
    const scope = effectScope();
    const timer = scope.run(() => useTimer())!;
    scope.stop();
    const late = counter();
    // As when an answer the screen waited for comes in after the screen went.
    timer.every(MS, late.run);
    expect(timer.pending).toBe(false);
    timer.after(MS, late.run);
    expect(timer.pending).toBe(false);
    await ticks(4);
    expect(late.runs).toBe(0);
  });
});
