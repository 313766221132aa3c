import type { Ref } from "vue";
import { useState } from "../state";

// A record the page shows at once when the player changes it, while the core may still refuse
// to store it. The page keeps the last record the core confirmed (read or stored). While the
// newest save is on its way the screen shows it; once it is answered, the screen shows the
// confirmed record, which is the newest save's own when it was stored. So after a refusal the
// screen never shows a record the core did not store, however the answers of overlapping saves
// interleave.
export interface ConfirmedRecord<T> {
  /** The mark of a read: taken as the read is sent, handed to `confirm` with its answer. */
  readMark: () => number;
  /** The core's own record, from a read sent at `mark`: kept as confirmed unless a save sent after
   * the read has been stored since, and shown unless the newest save is still on its way. */
  confirm: (record: T, mark: number) => void;
  /** Shows `next` at once and hands it to `send`; a refusal goes to the caller. */
  save: (next: T, send: (record: T) => Promise<unknown>) => Promise<void>;
}

interface Saves<T> {
  /** Null until the core has said what it holds. */
  confirmed: { record: T; order: number } | null;
  /** Until then, the record the page started from, shown again after a refusal. */
  start: T | null;
  newest: number;
  open: number[];
}

export function confirmedRecord<T>(
  key: string,
  state: Ref<T>,
  reread: () => Promise<void>,
): ConfirmedRecord<T> {
  const saves = useState<Saves<T>>(`${key}-saves`, () => ({
    confirmed: null,
    start: null,
    newest: 0,
    open: [],
  }));

  // The core answers in the order it is asked: a read knows every save sent before it, and none
  // sent after it. A read is dated as of its sending, not of its answer, which can come after a
  // change the player has made since.
  function readMark(): number {
    return saves.value.newest;
  }

  function confirm(record: T, mark: number): void {
    const s = saves.value;
    if (s.confirmed && s.confirmed.order > mark) return;
    s.confirmed = { record, order: mark };
    if (!s.open.includes(s.newest)) state.value = record;
  }

  async function save(next: T, send: (record: T) => Promise<unknown>): Promise<void> {
    const s = saves.value;
    const mine = ++s.newest;
    if (!s.confirmed && s.open.length === 0) s.start = state.value;
    s.open.push(mine);
    state.value = next;
    let failure: { error: unknown } | null = null;
    try {
      await send(next);
      // The core stores in the order it is sent; an older save answered late is not the newest.
      if (!s.confirmed || s.confirmed.order < mine) s.confirmed = { record: next, order: mine };
    } catch (e) {
      failure = { error: e };
    }
    s.open = s.open.filter((n) => n !== mine);
    if (!s.open.includes(s.newest)) {
      if (s.confirmed) state.value = s.confirmed.record;
      else {
        // Never read before: the page's own record again, and ask the core what it holds.
        if (s.start !== null) state.value = s.start;
        void reread().catch(() => {});
      }
    }
    if (failure) throw failure.error;
  }

  return { readMark, confirm, save };
}
