import { i18n } from "../i18n";

/** A whole number in the current language's digits, so it sits among the figures beside it
 * (formatBytes writes Arabic-Indic digits in Arabic) in one digit system. */
export function formatCount(n: number): string {
  return new Intl.NumberFormat(i18n.global.locale.value, { maximumFractionDigits: 0 }).format(n);
}
