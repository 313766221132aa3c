// The Russian texts: the page's own and the component kit's, one script.
export { default as texts } from "../../locales/ru.json";
export { default as kit } from "@nuxt/ui/runtime/locale/ru.js";
