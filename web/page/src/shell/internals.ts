// The shell's page-side interface: the object the shell installs on the page's window before the
// page's scripts run. The bridge and the progress channel reach the shell through it alone.

/** The property of `window` under which the shell installs its page-side interface. */
export const SHELL_INTERNALS = "__QX_SHELL__";

export interface ShellInternals {
  invoke(cmd: string, args?: unknown, options?: unknown): Promise<unknown>;
  addCallback(callback: (data: never) => void, once?: boolean): number;
  removeCallback(id: number): void;
  windowLabel?: string;
}

/** The shell's interface, or undefined in a plain browser (or where there is no window at all). */
export function internals(): ShellInternals | undefined {
  if (typeof window === "undefined") return undefined;
  return (window as unknown as Record<string, ShellInternals | undefined>)[SHELL_INTERNALS];
}
