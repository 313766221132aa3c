import { askYesNo, openUrl, windowOp } from "../shell/bridge";

/** What the page's screens ask of the desktop around them: a web address opened in the default
 * browser (a failure is a toast), the native yes/no question, and the window's own buttons. Each
 * does nothing or its plain-browser fallback outside the shell. */
export function useDesktop() {
  // Replies and failures are of no interest: the window either changed or it did not.
  const windowButton = (op: "minimize" | "close") => () => void windowOp(op).catch(() => {});
  return { openUrl, askYesNo, minimize: windowButton("minimize"), close: windowButton("close") };
}
