import type { Ref } from "vue";
import { inShell, invoke } from "../shell/bridge";
import { useState } from "../state";

// A game's settings record as the core reads it from and writes it to the game's own file.
// Saves are optimistic: the screen shows the new record at once, and a refused save puts back
// exactly the record it replaced, so overlapping saves each undo only their own step.
export interface RecordStore<T> {
  state: Ref<T>;
  load: () => Promise<void>;
  save: (next: T) => Promise<void>;
}

export function recordStore<T extends object>(
  key: string,
  defaults: Readonly<T>,
  getCommand: string,
  setCommand: string,
  argName: string,
): RecordStore<T> {
  const state = useState<T>(key, () => ({ ...defaults }));

  async function load() {
    if (!inShell()) return;
    state.value = await invoke<T>(getCommand);
  }

  async function save(next: T) {
    const kept = state.value;
    state.value = next;
    if (!inShell()) return;
    try {
      await invoke(setCommand, { [argName]: next });
    } catch (e) {
      state.value = kept;
      throw e;
    }
  }

  return { state, load, save };
}
