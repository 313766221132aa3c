import { computed, watch } from "vue";
import { createI18n } from "vue-i18n";
import { DEFAULT_LOCALE, LANGUAGES, type Language } from "./languages";

export { LANGUAGES, DEFAULT_LOCALE, type Language };

/** The six language codes, in the order of the language chooser. */
export const LOCALES: readonly string[] = LANGUAGES.map((l) => l.code);

// One precompiled script per language, loaded when the language is first used.
const loaders = import.meta.glob<{ default: Record<string, unknown> }>("../locales/*.json");

function loaderFor(code: string) {
  return loaders[`../locales/${code}.json`];
}

export const i18n = createI18n({
  legacy: false,
  locale: DEFAULT_LOCALE,
  // No fallback language: a key the language lacks shows as the key itself.
  fallbackLocale: false,
  messages: {},
  missingWarn: false,
  fallbackWarn: false,
});

/** For code outside components. */
export const t = (key: string, named?: Record<string, unknown>): string =>
  named ? i18n.global.t(key, named) : i18n.global.t(key);

export function languageOf(code: string): Language | undefined {
  return LANGUAGES.find((l) => l.code === code);
}

/** The reading direction of a language; a code the page does not know reads left to right. */
export function directionOf(code: string): "ltr" | "rtl" {
  return languageOf(code)?.dir ?? "ltr";
}

/** The page's reading direction, following its language: the document, the kit's menus, dialogs
 * and toasts, and its sliders (which fill from the left unless told). */
export const readingDirection = computed(() => directionOf(i18n.global.locale.value));

const loaded = new Set<string>();
let wanted = 0;

/** Switches the page to a language: loads its texts on first use, then sets it; the document's
 * `lang` and `dir` follow. When calls overlap, the last one decides. */
export async function setLocale(code: string): Promise<void> {
  if (!LOCALES.includes(code)) throw new Error(`unknown language: ${code}`);
  const ticket = ++wanted;
  if (!loaded.has(code)) {
    const load = loaderFor(code);
    if (load) i18n.global.setLocaleMessage(code, (await load()).default as never);
    loaded.add(code);
  }
  if (ticket === wanted) i18n.global.locale.value = code;
}

/** The document's language and direction, kept equal to the current language. */
export function followDocumentLanguage(): void {
  watch(
    () => i18n.global.locale.value,
    (code) => {
      const root = document.documentElement;
      root.setAttribute("lang", code);
      root.setAttribute("dir", directionOf(code));
    },
    { immediate: true },
  );
}
