// The Portuguese texts: the page's own and the component kit's (its Brazilian one), one script.
export { default as texts } from "../../locales/pt.json";
export { default as kit } from "@nuxt/ui/runtime/locale/pt_br.js";
