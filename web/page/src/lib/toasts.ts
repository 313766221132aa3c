import { useToast } from "@nuxt/ui/composables/useToast";
import { createApp } from "vue";

export const WARNING_ICON = "i-lucide-triangle-alert";
export const CANCELLED_ICON = "i-lucide-circle-slash";

export interface ToastSpec {
  title: string;
  description?: string;
  color: "error" | "warning" | "neutral" | "success" | "info";
  icon?: string;
  duration?: number;
}

type ToastService = ReturnType<typeof useToast>;
let service: ToastService | undefined;

/** Binds the kit's toast service once the app exists (it reads the app's toaster settings). */
export function bindToasts(s: ToastService): void {
  service = s;
}

/** The kit's toast service; the app root shows its toasts at the top centre, at most 5. */
export function toastService(): ToastService {
  // Before the app root binds it (tests, early failures): the same shared toast list, read
  // without an app's toaster settings.
  service ??= createApp({}).runWithContext(() => useToast());
  return service;
}

/** A toast in the app root's toast area; without a duration it stays the toaster's 5 s. */
export function showToast(spec: ToastSpec): void {
  const { duration, ...rest } = spec;
  toastService().add(duration === undefined ? rest : { ...rest, duration });
}
