import type { Ref } from "vue";
import { inShell } from "../shell/bridge";
import { likeDefaults, unexpectedReply } from "../shell/protocol";
import { useState } from "../state";
import { confirmedRecord } from "./confirmedRecord";

// A game's settings record as the core reads it from and writes it to the game's own file.
// Saves are optimistic: the screen shows the new record at once, and once the newest save is
// answered it shows what the core holds.
export interface RecordStore<T> {
  state: Ref<T>;
  load: () => Promise<void>;
  save: (next: T) => Promise<void>;
}

export function recordStore<T extends object>(
  key: string,
  defaults: Readonly<T>,
  read: () => Promise<unknown>,
  write: (record: T) => Promise<unknown>,
): RecordStore<T> {
  const state = useState<T>(key, () => ({ ...defaults }));
  const isRecord = likeDefaults(defaults);

  async function load() {
    if (!inShell()) return;
    const mark = saves.readMark();
    const reply = await read();
    if (!isRecord(reply)) throw unexpectedReply(key);
    saves.confirm(reply, mark);
  }

  const saves = confirmedRecord(key, state, load);

  async function save(next: T) {
    if (!inShell()) {
      state.value = next;
      return;
    }
    await saves.save(next, write);
  }

  return { state, load, save };
}
