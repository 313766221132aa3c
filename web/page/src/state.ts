import { ref, type Ref } from "vue";

const shared = new Map<string, Ref<unknown>>();

/** Page-wide state under a fixed key: created on first use, kept for the page's life. Replace
 * objects whole so every reader sees a change. */
export function useState<T>(key: string, init: () => T): Ref<T> {
  let r = shared.get(key);
  if (!r) {
    r = ref(init()) as Ref<unknown>;
    shared.set(key, r);
  }
  return r as Ref<T>;
}

/** Tests only: forget every shared value, as a fresh page would. */
export function resetState(): void {
  shared.clear();
}
