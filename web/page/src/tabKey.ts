/**
 * WebKitGTK reports Shift+Tab as a keydown whose `key` is "Unidentified" (its `code` is "Tab"),
 * and every handler that looks for the Tab key by its `key` misses it: the kit's focus trap then
 * lets the focus leave a dialog's first control backwards and pulls it straight back, so it never
 * wraps to the last one. Such a keydown is handed on as the Tab key it is, in place of the
 * original; when a handler takes the copy (prevents its default), the original's own focus move is
 * cancelled too. Installed once, for the page's life.
 */
export function mendTabKey(target: Window = window): void {
  target.addEventListener(
    "keydown",
    (e) => {
      if (e.code !== "Tab" || e.key === "Tab" || !e.isTrusted || !(e.target instanceof Node)) return;
      e.stopImmediatePropagation();
      const copy = new KeyboardEvent("keydown", {
        key: "Tab",
        code: "Tab",
        location: e.location,
        repeat: e.repeat,
        shiftKey: e.shiftKey,
        altKey: e.altKey,
        ctrlKey: e.ctrlKey,
        metaKey: e.metaKey,
        bubbles: true,
        cancelable: true,
        composed: true,
      });
      if (!e.target.dispatchEvent(copy)) e.preventDefault();
    },
    { capture: true },
  );
}
