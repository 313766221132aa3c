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
