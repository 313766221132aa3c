import { internals } from "./internals";

/**
 * A progress channel from the core, passed as a command argument. Messages are handled in the
 * order sent even when they arrive out of order; after the sender's close and the last message
 * the channel lets its handler go.
 */
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};
  #next = 0;
  #end = -1;
  #pending = new Map<number, T>();

  constructor() {
    const shell = internals();
    this.id = shell
      ? shell.addCallback((raw: { index: number; message?: T; end?: boolean }) => this.#receive(raw))
      : -1;
  }

  #receive(raw: { index: number; message?: T; end?: boolean }) {
    if (raw.end) {
      this.#end = raw.index;
    } else {
      this.#pending.set(raw.index, raw.message as T);
      while (this.#pending.has(this.#next)) {
        const message = this.#pending.get(this.#next) as T;
        this.#pending.delete(this.#next);
        this.#next += 1;
        this.onmessage(message);
      }
    }
    if (this.#end >= 0 && this.#next >= this.#end) internals()?.removeCallback(this.id);
  }

  toJSON(): string {
    return `__QX_CHANNEL__:${this.id}`;
  }
}
