import { t } from "../i18n";
import { isInUse } from "./classifyError";
import { errorText } from "./errorText";
import { showToast, WARNING_ICON } from "./toasts";

// The one toast of a refused save on the games' settings pages. A running game is the one
// refusal a player can act on; anything else shows the core's own text beneath.
export function toastSaveFailure(e: unknown): void {
  const text = errorText(e);
  if (isInUse(text)) {
    showToast({ title: t("errors.inUse"), color: "error", icon: WARNING_ICON });
  } else {
    showToast({ title: t("errors.generic"), description: text, color: "error", icon: WARNING_ICON });
  }
}
