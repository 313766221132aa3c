// The German texts: the page's own and the component kit's, one script.
export { default as texts } from "../../locales/de.json";
export { default as kit } from "@nuxt/ui/runtime/locale/de.js";
