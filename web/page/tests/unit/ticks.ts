// A clock of the test's own on real timers, for reading an absence: it resolves once an interval
// started now has ticked `n` times at `ms`, by when every timer of that period started before it
// has had its turns too.
export function ticks(n: number, ms: number): Promise<void> {
  return new Promise((resolve) => {
    let seen = 0;
    const id = setInterval(() => {
      if (++seen < n) return;
      clearInterval(id);
      resolve();
    }, ms);
  });
}
