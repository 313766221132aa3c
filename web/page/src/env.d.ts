/// <reference types="vite/client" />

// The four game origins, fixed by the build.
declare const __PAGE_ORIGINS__: { site: string; mirror: string; orvaldeSite: string; orvaldeMirror: string };

declare module "*.vue" {
  import type { DefineComponent } from "vue";
  const component: DefineComponent<object, object, unknown>;
  export default component;
}
