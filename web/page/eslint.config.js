// Lint of the page: the recommended rule sets of ESLint, typescript-eslint and eslint-plugin-vue.
// Formatting is Prettier's job, so the rules that would fight it are off (eslint-config-prettier).
import js from "@eslint/js";
import prettier from "eslint-config-prettier";
import vue from "eslint-plugin-vue";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "auto-imports.d.ts", "components.d.ts"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  ...vue.configs["flat/recommended"],
  {
    files: ["**/*.vue"],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
  },
  {
    rules: {
      // The components carry the names the launcher's screens are known by (Backdrop, TitleBar).
      "vue/multi-word-component-names": "off",
      // Dropping a key by destructuring it away is how a copy without that key is made.
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true }],
    },
  },
  // Every arrow points down: components over composables over stores over the shell's bridge.
  // Only the stores and the composables talk to the shell; the shell knows none of the page above it.
  {
    files: ["src/components/**", "src/App.vue", "src/lib/**"],
    rules: {
      "no-restricted-imports": [
        "error",
        { patterns: [{ regex: "(^|/)shell/", message: "Go through a store or a composable." }] },
      ],
    },
  },
  {
    files: ["src/shell/**"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            { regex: "(^|/)(stores|composables|components)/", message: "The shell sits below them." },
          ],
        },
      ],
    },
  },
  {
    files: ["src/stores/**"],
    rules: {
      "no-restricted-imports": [
        "error",
        { patterns: [{ regex: "(^|/)(composables|components)/", message: "The stores sit below them." }] },
      ],
    },
  },
  {
    languageOptions: {
      ecmaVersion: 2023,
      sourceType: "module",
      globals: { ...globals.browser },
    },
  },
  {
    // Build scripts, the build's own tests, the browser suite and its harness run in Node.
    files: ["scripts/**", "tests/browser/**", "tests/checks/**", "vite.config.ts", "eslint.config.js"],
    languageOptions: { globals: { ...globals.node } },
  },
  prettier,
);
