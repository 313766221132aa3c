// The English texts: the page's own; the component kit's English is built into the kit.
export { default as texts } from "../../locales/en.json";
export const kit = undefined;
