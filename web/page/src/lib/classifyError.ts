import { t } from "../i18n";
import { errorText } from "./errorText";
import { CANCELLED_ICON, showToast, WARNING_ICON } from "./toasts";

/** A refusal while a launched game runs, or a file another program holds: both begin with
 * "in-use", and both are the one kind the settings pages tell apart too. */
export function isInUse(text: string): boolean {
  return text.includes("in-use");
}

// Tested in this order, after "in-use".
const KINDS: ReadonlyArray<[string, string]> = [
  ["busy", "errors.busy"],
  ["not-installed", "errors.notInstalled"],
];

/** The one toast for a failed game command or launcher update. */
export function classifyError(e: unknown): void {
  const text = errorText(e);
  if (text.includes("cancelled")) {
    showToast({ title: t("errors.cancelled"), color: "neutral", icon: CANCELLED_ICON });
    return;
  }
  const known = isInUse(text) ? "errors.inUse" : KINDS.find(([needle]) => text.includes(needle))?.[1];
  showToast({
    title: t(known ?? "errors.generic"),
    description: known ? undefined : text,
    color: "error",
    icon: WARNING_ICON,
    duration: 10_000,
  });
}
