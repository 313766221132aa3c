// The page's lint (the `lint` script that page_lint runs) fails on a warning too, not only on an
// error: several recommended rules of eslint-plugin-vue only warn (`vue/no-v-html` among them), and
// a lint that passes on them lets their findings in unseen.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const PAGE = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

// The script's own options, run on one file given on standard input as if it stood in the page.
function lint(source) {
  const [tool, ...options] = JSON.parse(readFileSync(join(PAGE, "package.json"), "utf8")).scripts.lint.split(
    /\s+/,
  );
  assert.equal(tool, "eslint");
  return new Promise((done) => {
    const child = execFile(
      process.execPath,
      [
        join(PAGE, "node_modules/eslint/bin/eslint.js"),
        ...options,
        "--stdin",
        "--stdin-filename",
        "src/components/LintProbe.vue",
      ],
      { cwd: PAGE },
      (_error, stdout, stderr) => done({ code: child.exitCode, out: stdout + stderr }),
    );
    child.stdin.end(source);
  });
}

const component = (template) =>
  `<script setup lang="ts">\nconst note = "<b>x</b>";\n</script>\n\n<template>\n  ${template}\n</template>\n`;

test("a component the rules only warn about fails the lint, one they pass does not", async () => {
  const warned = await lint(component('<p v-html="note" />'));
  assert.match(warned.out, /warning .*vue\/no-v-html/, warned.out);
  assert.notEqual(warned.code, 0, warned.out);

  const clean = await lint(component("<p>{{ note }}</p>"));
  assert.equal(clean.code, 0, clean.out);
});
