import { LOCALES, setLocale } from "./i18n";
import { useSettings } from "./stores/useSettings";

/** The language from the browser's preferences: the first whose two-letter start is one of ours. */
export function browserLanguage(
  languages: readonly string[] | undefined,
  single: string | undefined,
): string {
  const list = languages ?? (single ? [single] : []);
  for (const entry of list) {
    const code = entry.slice(0, 2).toLowerCase();
    if (LOCALES.includes(code)) return code;
  }
  return "en";
}

/** Before the first screen: load the launcher settings and switch to the stored language, or
 * choose one from the browser and ask the user to confirm it. */
export async function startUp(): Promise<void> {
  const { load, firstRun } = useSettings();
  let locale: string | null = null;
  try {
    locale = (await load()).locale;
  } catch (e) {
    console.warn("[лаунчер] настройки:", e);
  }
  if (!locale || !LOCALES.includes(locale)) {
    firstRun.value = true;
    locale = browserLanguage(navigator.languages, navigator.language);
  }
  await setLocale(locale);
}
