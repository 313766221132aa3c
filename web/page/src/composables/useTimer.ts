import { getCurrentScope, onScopeDispose } from "vue";

/** One timer of a component: at most one run pending, a new start in place of the pending one. */
export interface Timer {
  /** Runs `fn` once after `ms`. */
  after(ms: number, fn: () => void): void;
  /** Runs `fn` every `ms` until stopped. */
  every(ms: number, fn: () => void): void;
  stop(): void;
  /** True while a run is still to come. */
  readonly pending: boolean;
}

/**
 * A timer that ends with the scope that made it (a component's, when made in its setup), so
 * nothing it runs outlives the screen it belongs to. A start after that scope ended does nothing:
 * an answer that comes in after the screen went must not start its timers again.
 */
export function useTimer(): Timer {
  let id: ReturnType<typeof setTimeout> | undefined;
  let repeating = false;
  let ended = false;

  function stop(): void {
    if (repeating) clearInterval(id);
    else clearTimeout(id);
    id = undefined;
  }

  function after(ms: number, fn: () => void): void {
    stop();
    if (ended) return;
    repeating = false;
    id = setTimeout(() => {
      id = undefined;
      fn();
    }, ms);
  }

  function every(ms: number, fn: () => void): void {
    stop();
    if (ended) return;
    repeating = true;
    id = setInterval(fn, ms);
  }

  if (getCurrentScope()) {
    onScopeDispose(() => {
      ended = true;
      stop();
    });
  }

  return {
    after,
    every,
    stop,
    get pending() {
      return id !== undefined;
    },
  };
}
