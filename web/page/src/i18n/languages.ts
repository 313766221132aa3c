// The interface languages, in the order of the language chooser.
export interface Language {
  code: string;
  tag: string;
  name: string;
  dir: "ltr" | "rtl";
}

export const LANGUAGES: readonly Language[] = [
  { code: "en", tag: "en-US", name: "English", dir: "ltr" },
  { code: "ru", tag: "ru-RU", name: "Русский", dir: "ltr" },
  { code: "ar", tag: "ar", name: "العربية", dir: "rtl" },
  { code: "pt", tag: "pt-BR", name: "Português", dir: "ltr" },
  { code: "es", tag: "es", name: "Español", dir: "ltr" },
  { code: "de", tag: "de-DE", name: "Deutsch", dir: "ltr" },
];

export const DEFAULT_LOCALE = "en";
