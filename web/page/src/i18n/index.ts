import { computed, shallowRef, watch } from "vue";
import { createI18n } from "vue-i18n";
import { DEFAULT_LOCALE, LANGUAGES, type Language } from "./languages";

export { LANGUAGES, DEFAULT_LOCALE, type Language };

/** The six language codes, in the order of the language chooser. */
export const LOCALES: readonly string[] = LANGUAGES.map((l) => l.code);

// One script per language, loaded when the language is first used: its precompiled texts and the
// component kit's own texts (a dialog's close button, a slider's thumb, the toast list).
export type KitLocale = typeof import("@nuxt/ui/runtime/locale/en.js").default;
interface Pack {
  texts: Record<string, unknown>;
  kit: KitLocale | undefined;
}
const packs = import.meta.glob<Pack>("./packs/*.ts");

function packOf(code: string) {
  return packs[`./packs/${code}.ts`];
}

const kitLocales = new Map<string, KitLocale>();

/** The kit's texts in the page's language; undefined (the kit's English) until one is loaded. */
export const kitLocale = shallowRef<KitLocale | undefined>(undefined);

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
    const load = packOf(code);
    if (load) {
      const pack = await load();
      i18n.global.setLocaleMessage(code, pack.texts as never);
      if (pack.kit) kitLocales.set(code, pack.kit);
    }
    loaded.add(code);
  }
  if (ticket === wanted) {
    i18n.global.locale.value = code;
    kitLocale.value = kitLocales.get(code);
  }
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
