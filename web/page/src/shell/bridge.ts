// The page's one way to the launcher core and the desktop shell. Outside the shell (a plain
// browser) nothing is ever sent; each operation falls back as its comment says.
import { t } from "../i18n";
import { errorText } from "../lib/errorText";
import { showToast, WARNING_ICON } from "../lib/toasts";
import {
  NOT_SHELL,
  PAYLOAD_CHECKS,
  REPLY_CHECKS,
  unexpectedReply,
  type ArgsOf,
  type CommandName,
  type EventName,
  type Events,
  type ReplyOf,
} from "./protocol";
import { internals } from "./internals";

export { NOT_SHELL };

export function inShell(): boolean {
  return internals() !== undefined;
}

// A command without arguments may be called without the empty object.
type ArgList<C extends CommandName> =
  Record<string, never> extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>];

/** A launcher command or shell operation; rejects with the shell's error value unchanged, and
 * with `unexpectedReply` when the reply is not of the command's shape. */
export async function invoke<C extends CommandName>(cmd: C, ...args: ArgList<C>): Promise<ReplyOf<C>> {
  const shell = internals();
  if (!shell) throw NOT_SHELL;
  const reply = await shell.invoke(cmd, args[0] ?? {});
  if (!REPLY_CHECKS[cmd](reply)) throw unexpectedReply(cmd);
  return reply;
}

/** Subscribes for an event sent to any target; the listener stays for the page's life. A payload
 * that is not of the event's shape is dropped with a console line. */
export async function listen<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
): Promise<void> {
  const shell = internals();
  if (!shell) return;
  const check = PAYLOAD_CHECKS[event] as (v: unknown) => v is Events[E];
  const id = shell.addCallback((e: { payload: unknown }) => {
    if (check(e.payload)) handler(e.payload);
    else console.warn("[лаунчер] событие не того вида:", event, e.payload);
  });
  await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: id });
}

export interface FolderDialogOptions {
  directory: true;
  defaultPath: string;
  title: string;
}

/** The chosen folder, or null when the user cancelled (or outside the shell). */
export async function openFolderDialog(options: FolderDialogOptions): Promise<string | null> {
  if (!inShell()) return null;
  const chosen = await invoke("plugin:dialog|open", { options });
  return typeof chosen === "string" ? chosen : null;
}

/** True exactly when the user pressed Yes; false outside the shell. */
export async function askYesNo(
  message: string,
  options: { title: string; kind: "warning" },
): Promise<boolean> {
  if (!inShell()) return false;
  const answer = await invoke("plugin:dialog|message", {
    message,
    title: options.title,
    kind: options.kind,
    buttons: "YesNo",
  });
  return answer === "Yes";
}

/** Opens a web address in the default browser (a new tab outside the shell); a failure is a toast. */
export async function openUrl(url: string): Promise<void> {
  if (!inShell()) {
    window.open(url, "_blank");
    return;
  }
  try {
    await invoke("plugin:opener|open_url", { url });
  } catch (e) {
    showToast({
      title: t("errors.generic"),
      description: `${url}: ${errorText(e)}`,
      color: "error",
      icon: WARNING_ICON,
    });
  }
}

function windowLabel(): string {
  return internals()?.windowLabel ?? "main";
}

/** The title bar's window buttons; nothing outside the shell. */
export async function windowOp(op: "minimize" | "close"): Promise<void> {
  if (!inShell()) return;
  await invoke(`plugin:window|${op}` as const, { label: windowLabel() });
}
