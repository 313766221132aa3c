// The page's ten-minute timers (the status and update reload, the news). A test build of the
// launcher may set a shorter period before the page starts, so that a benchmark sees an hour of
// reloads in less time; the shipped launcher never sets it.
const TEST_PERIOD = "__QX_TEST_PERIOD_MS__";

export const TEN_MINUTES_MS = 600_000;

/** The period of the page's ten-minute timers: the test build's, when it set a positive one. */
export function reloadPeriodMs(): number {
  const test = (globalThis as Record<string, unknown>)[TEST_PERIOD];
  return typeof test === "number" && Number.isFinite(test) && test > 0 ? test : TEN_MINUTES_MS;
}
