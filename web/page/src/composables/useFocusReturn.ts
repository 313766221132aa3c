import type { Ref } from "vue";
import { useState } from "../state";

/** Whether the focus can go back to an element: still on the page, shown and enabled. */
function canTakeFocus(el: HTMLElement): boolean {
  return (
    el.isConnected &&
    !el.matches(":disabled") &&
    el.getClientRects().length > 0 &&
    el.closest("[inert]") === null
  );
}

/** The control a focused element stands for: an entry of a menu stands for the menu's own button,
 * as the entry goes with the menu. */
function controlOf(el: HTMLElement): HTMLElement | null {
  const menu = el.closest<HTMLElement>("[role=menu]");
  if (!menu) return el;
  // The kit's menu is labelled by its button.
  const button = menu.getAttribute("aria-labelledby");
  return button ? document.getElementById(button) : null;
}

// The last control outside every dialog that had the focus: the one that opened the dialog now
// open. Followed from the first use for the page's life; a dialog's script may load well after
// the press that opened it, so the dialog cannot ask for it itself.
let outside: HTMLElement | null = null;
let following = false;
function followFocus(): void {
  if (following) return;
  following = true;
  document.addEventListener(
    "focusin",
    (e) => {
      const el = e.target;
      if (!(el instanceof HTMLElement) || el.closest("[role=dialog], [role=alertdialog]")) return;
      // Only a control the Tab key reaches counts: the toast list, which takes the focus when a
      // toast's action closes the toast, is no place to come back to.
      const control = controlOf(el);
      outside = control && control.tabIndex >= 0 ? control : null;
    },
    { capture: true },
  );
}

/** The main screen's main button: where the focus goes when the control that had it is gone.
 * From the first use on, the control that opens a dialog is followed too. */
export function useFocusHome(): Ref<HTMLElement | null> {
  followFocus();
  return useState<HTMLElement | null>("focus-home", () => null);
}

/**
 * Where the focus goes when a dialog closes: back to the control that opened it, or to the main
 * button when that control is gone (a toast's action goes with its toast) or there was none (the
 * first run's language chooser). The kit's own rule returns it to whatever had the focus when the
 * dialog took it, which for a menu's entry or a toast's action is nothing any more, and the focus
 * then falls to the page's body. Hand `onCloseAutoFocus` to the dialog's content.
 */
export function useFocusReturn() {
  const home = useFocusHome();

  function onCloseAutoFocus(e: Event): void {
    const from = outside;
    if (!(from?.isConnected || home.value)) return;
    e.preventDefault();
    // As the kit does it: once the dialog has let go of the page.
    setTimeout(() => {
      const target = from && canTakeFocus(from) ? from : home.value;
      if (target && canTakeFocus(target)) target.focus();
    }, 0);
  }

  return { onCloseAutoFocus };
}
