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

export interface StartFailureTexts {
  title: string;
  lead: string;
  again: string;
  close: string;
}

// The start-up failure's own texts, in every language of the page: they are shown when the
// page's texts themselves could not be loaded.
const START_FAILURE: Record<string, StartFailureTexts> = {
  en: {
    title: "The launcher could not start",
    lead: "A part of its window did not load.",
    again: "Try again",
    close: "Close",
  },
  ru: {
    title: "Лаунчер не смог запуститься",
    lead: "Часть его окна не загрузилась.",
    again: "Повторить",
    close: "Закрыть",
  },
  ar: {
    title: "تعذّر تشغيل المشغّل",
    lead: "لم يُحمَّل جزء من نافذته.",
    again: "إعادة المحاولة",
    close: "إغلاق",
  },
  pt: {
    title: "O launcher não conseguiu iniciar",
    lead: "Uma parte da janela não carregou.",
    again: "Tentar de novo",
    close: "Fechar",
  },
  es: {
    title: "El launcher no pudo iniciarse",
    lead: "Una parte de su ventana no se cargó.",
    again: "Reintentar",
    close: "Cerrar",
  },
  de: {
    title: "Der Launcher konnte nicht starten",
    lead: "Ein Teil seines Fensters wurde nicht geladen.",
    again: "Erneut versuchen",
    close: "Schließen",
  },
};

export function startFailureTexts(code: string): StartFailureTexts {
  return START_FAILURE[code] ?? START_FAILURE.en;
}

/** The language the start-up was after: the stored one, else the browser's. */
export function wantedLanguage(): string {
  const stored = useSettings().settings.value.locale;
  return stored && LOCALES.includes(stored)
    ? stored
    : browserLanguage(navigator.languages, navigator.language);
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
