import { defineAsyncComponent, ref, watch, type AsyncComponentLoader, type Ref } from "vue";
import { t } from "../i18n";
import { errorText } from "../lib/errorText";
import { showToast, WARNING_ICON } from "../lib/toasts";

/** A dialog whose script is loaded when it is first opened, so that the main screen starts without
 * it; once shown it stays mounted, and closes with its own animation. When its script cannot be
 * loaded, a toast says so, the dialog counts as closed, and the next opening tries again. */
export function lazyDialog(load: AsyncComponentLoader, open: Ref<boolean>) {
  const shown = ref(false);
  watch(
    open,
    (isOpen) => {
      if (isOpen) shown.value = true;
    },
    { immediate: true },
  );
  const component = defineAsyncComponent({
    loader: load,
    onError(error, _retry, fail) {
      fail();
      shown.value = false;
      open.value = false;
      showToast({
        title: t("errors.generic"),
        description: errorText(error),
        color: "error",
        icon: WARNING_ICON,
      });
    },
  });
  return { component, shown };
}
