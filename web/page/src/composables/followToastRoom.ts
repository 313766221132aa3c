import { onScopeDispose } from "vue";

/**
 * Keeps the CSS variable --toast-room on the document equal to the bottom edge of the toasts at
 * the top of the window (0 while there are none), so a dialog can stand below them: a toast may
 * carry advice for that very dialog (the crash hint sends the player to its graphics tab) and must
 * not lie over its controls. Ends with the calling scope.
 */
export function followToastRoom(): void {
  const root = document.documentElement;
  let observer: ResizeObserver | undefined;
  let seen: Element | null = null;

  const measure = () => {
    const box = seen?.getBoundingClientRect();
    root.style.setProperty("--toast-room", `${box && box.height > 0 ? Math.ceil(box.bottom) : 0}px`);
  };

  // The kit's toaster puts its list into the page's teleport container once the app is up, and
  // keeps it for the page's life: it is looked for until found, then only measured.
  const watcher = new MutationObserver(() => attach());
  const attach = () => {
    const list = document.querySelector("ol[data-slot=viewport]");
    if (!list) return;
    watcher.disconnect();
    seen = list;
    observer = new ResizeObserver(measure);
    observer.observe(list);
    measure();
  };
  attach();
  if (!seen) watcher.observe(document.body, { childList: true, subtree: true });

  onScopeDispose(() => {
    watcher.disconnect();
    observer?.disconnect();
    root.style.removeProperty("--toast-room");
  });
}
