import { i18n, t } from "../i18n";

const UNITS = ["units.b", "units.kb", "units.mb", "units.gb"] as const;

/** A byte count in the current language's number format and units. */
export function formatBytes(n: number): string {
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const number = new Intl.NumberFormat(i18n.global.locale.value, {
    maximumFractionDigits: unit >= 2 ? 1 : 0,
  }).format(value);
  return `${number} ${t(UNITS[unit])}`;
}
