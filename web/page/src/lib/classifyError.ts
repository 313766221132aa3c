import { t } from "../i18n";
import { errorText } from "./errorText";
import { CANCELLED_ICON, showToast, WARNING_ICON } from "./toasts";

// Tested in this order: a refusal while a game runs and a file held by another program both
// begin with "in-use".
const KINDS: ReadonlyArray<[string, string]> = [
  ["in-use", "errors.inUse"],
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
  const known = KINDS.find(([needle]) => text.includes(needle));
  showToast({
    title: t(known ? known[1] : "errors.generic"),
    description: known ? undefined : text,
    color: "error",
    icon: WARNING_ICON,
    duration: 10_000,
  });
}
