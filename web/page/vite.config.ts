import { randomUUID } from "node:crypto";
import { copyFileSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import VueI18nPlugin from "@intlify/unplugin-vue-i18n/vite";
import ui from "@nuxt/ui/vite";
import vue from "@vitejs/plugin-vue";
import { defineConfig, type Plugin } from "vitest/config";
import { COLOR_ROLES } from "./src/colors.ts";
import { LANGUAGES } from "./src/i18n/languages.ts";
import { pageIcons } from "./scripts/pageIcons.ts";

const root = fileURLToPath(new URL(".", import.meta.url));
const outDir = resolve(root, process.env.PAGE_OUT_DIR || "dist");
const ASSETS = "assets";

// The game origins come from the native build (the same values as its security policy), with the
// native build's defaults for a build of the page alone.
const origins = {
  site: process.env.PAGE_SITE_ORIGIN || "https://tarvessin.example",
  mirror: process.env.PAGE_MIRROR_ORIGIN || "https://mirror.tarvessin.example",
  orvaldeSite: process.env.PAGE_ORVALDE_SITE_ORIGIN || "https://vennmarch.example",
  orvaldeMirror: process.env.PAGE_ORVALDE_MIRROR_ORIGIN || "https://mirror.vennmarch.example",
};

// The HTML shell's generated parts: the import map that names the entry script, the run-time
// configuration and the build record, plus the build-information files and the two copies of the
// document that the page's own origin answers for unknown routes.
function pageShell(): Plugin {
  const build = { id: randomUUID(), timestamp: Date.now() };
  let entryFile = "";
  return {
    name: "tarvessin-page-shell",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const entry =
          ctx.chunk ?? Object.values(ctx.bundle ?? {}).find((c) => c.type === "chunk" && c.isEntry);
        if (!entry || entry.type !== "chunk") throw new Error("the page build has no entry script");
        entryFile = entry.fileName;
        const config = {
          i18n: { defaultLocale: "en", locales: LANGUAGES.map((l) => l.code), detectBrowserLanguage: false },
          baseURL: "/",
          buildId: build.id,
          buildAssetsDir: `/${ASSETS}/`,
          cdnURL: "",
        };
        const colorMode = readFileSync(resolve(root, "src/colorMode.js"), "utf8")
          .replace(/^\/\/.*\n/gm, "")
          .trim();
        return [
          {
            tag: "link",
            attrs: { rel: "icon", href: "/favicon.svg", type: "image/svg+xml" },
            injectTo: "head",
          },
          { tag: "script", children: colorMode, injectTo: "head" },
          {
            tag: "script",
            attrs: { type: "importmap" },
            children: JSON.stringify({ imports: { "#entry": `/${entryFile}` } }),
            injectTo: "head-prepend",
          },
          { tag: "script", children: `window.__PAGE_CONFIG__=${JSON.stringify(config)}`, injectTo: "body" },
          {
            tag: "script",
            attrs: { type: "application/json", id: "page-data" },
            children: JSON.stringify({ buildTime: build.timestamp, serverRendered: false }),
            injectTo: "body",
          },
        ];
      },
    },
    generateBundle() {
      this.emitFile({
        type: "asset",
        fileName: `${ASSETS}/builds/latest.json`,
        source: JSON.stringify(build),
      });
      this.emitFile({
        type: "asset",
        fileName: `${ASSETS}/builds/meta/${build.id}.json`,
        source: JSON.stringify({ ...build, prerendered: [] }),
      });
    },
    writeBundle() {
      for (const copy of ["200.html", "404.html"])
        copyFileSync(resolve(outDir, "index.html"), resolve(outDir, copy));
    },
  };
}

export default defineConfig({
  root,
  base: "/",
  define: { __PAGE_ORIGINS__: JSON.stringify(origins) },
  plugins: [
    vue(),
    ui({
      router: false,
      colorMode: false,
      dts: false,
      ui: {
        colors: { ...COLOR_ROLES },
        // A locked choice must read as locked at a glance: the kit's 75 % is barely dimmer than
        // an open one on the dark dialog, so selects and switches dim as far as the sliders do.
        select: { slots: { base: "disabled:opacity-50" } },
        switch: { variants: { disabled: { true: { root: "opacity-50" } } } },
        // An open dialog turns the pointer off for the rest of the page; the toasts stay usable
        // above it (their actions and close buttons), as the dialog stands clear of them.
        toaster: { slots: { viewport: "pointer-events-auto" } },
        // A toast's description may be the system's error text with a long path in it: it wraps
        // where it must instead of running out of the toast, and reads in its own direction (a
        // Latin error text left to right also in Arabic, where its slashes would move about).
        toast: { slots: { description: "[overflow-wrap:anywhere] [unicode-bidi:plaintext]" } },
      },
      // Every icon the sources name is bundled by name, so the build fails on one the set lacks.
      icon: { clientBundle: { scan: true, icons: pageIcons(resolve(root, "src")) } },
    }),
    VueI18nPlugin({
      include: [resolve(root, "src/locales/*.json")],
      runtimeOnly: true,
      compositionOnly: true,
      fullInstall: false,
    }),
    pageShell(),
  ],
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: ASSETS,
    // Inline data addresses would need a looser policy for no gain: every asset stays a file.
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        assetFileNames: (info) =>
          (info.names?.[0] ?? "").endsWith(".woff2")
            ? "_fonts/[name]-[hash][extname]"
            : `${ASSETS}/[name]-[hash][extname]`,
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.ts"],
    // The first use of a language compiles its texts; on a busy machine that outlasts the default.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
