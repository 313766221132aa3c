// A scripted stand-in for the shell's page-side interface, installed on `window` under the same
// name. Handlers answer commands by name; a thrown value (the core's error text) rejects.
import { SHELL_INTERNALS } from "../../src/shell/internals";

// Each handler reads the arguments of its own command; the fake does not know their types.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Handler = (args: any) => unknown;
export interface Call {
  cmd: string;
  // Tests read the arguments of whichever command they sent.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  args: any;
}

export interface FakeShell {
  calls: Call[];
  /** Sends an event to every listener of its name, as the core's emit does. */
  emit(event: string, payload: unknown): void;
  /** The sending side of a channel the page passed as an argument ("__QX_CHANNEL__:<id>" or the id). */
  channel(id: number | string): { send(message: unknown): void; close(): void };
  /** Calls a page callback directly with a raw frame, as the shell's transport does. */
  deliver(id: number, data: unknown): void;
  /** The names of the events the page listens to. */
  listened(): string[];
  uninstall(): void;
}

export function installFakeShell(handlers: Record<string, Handler> = {}, label = "main"): FakeShell {
  const calls: Call[] = [];
  const callbacks = new Map<number, (data: unknown) => void>();
  const listeners: Array<{ event: string; handler: number }> = [];
  const channelIndex = new Map<number, number>();
  let nextId = 1;

  const internals = {
    addCallback(callback: (data: unknown) => void) {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
    removeCallback(id: number) {
      callbacks.delete(id);
    },
    async invoke(cmd: string, args: unknown = {}) {
      // What the core receives: plain JSON, channels as their marker text.
      const plain = JSON.parse(JSON.stringify(args ?? {}));
      calls.push({ cmd, args: plain });
      if (cmd === "plugin:event|listen") {
        listeners.push({ event: plain.event, handler: plain.handler });
        return listeners.length;
      }
      const handler = handlers[cmd];
      if (!handler) throw `Command ${cmd} not found`;
      return await handler(plain);
    },
    windowLabel: label,
  };
  Object.defineProperty(window, SHELL_INTERNALS, { value: internals, configurable: true, writable: true });

  const channelId = (id: number | string) =>
    typeof id === "number" ? id : Number(String(id).replace("__QX_CHANNEL__:", ""));

  return {
    calls,
    emit(event, payload) {
      listeners.forEach((l, i) => {
        if (l.event === event) callbacks.get(l.handler)?.({ event, id: i + 1, payload });
      });
    },
    channel(id) {
      const n = channelId(id);
      const deliver = (raw: unknown) => callbacks.get(n)?.(raw);
      return {
        send(message) {
          const index = channelIndex.get(n) ?? 0;
          channelIndex.set(n, index + 1);
          deliver({ index, message });
        },
        close() {
          deliver({ index: channelIndex.get(n) ?? 0, end: true });
        },
      };
    },
    deliver: (id, data) => callbacks.get(id)?.(data),
    listened: () => listeners.map((l) => l.event),
    uninstall() {
      delete (window as unknown as Record<string, unknown>)[SHELL_INTERNALS];
    },
  };
}
