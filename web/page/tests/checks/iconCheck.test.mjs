// The page build refuses an icon name that the bundled icon set lacks, so a misspelt or missing
// icon fails CI instead of drawing an empty box in the player's window.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { cpSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const PAGE = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

test("the page build fails on an icon name that the bundled set does not have", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "page-icons-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  for (const part of [
    "src",
    "public",
    "scripts",
    "index.html",
    "vite.config.ts",
    "package.json",
    "tsconfig.json",
  ])
    cpSync(join(PAGE, part), join(dir, part), { recursive: true });
  symlinkSync(join(PAGE, "node_modules"), join(dir, "node_modules"));
  // Named in a script, where the kit's own scan does not look.
  writeFileSync(join(dir, "src", "lib", "misspelt.ts"), 'export const ICON = "i-lucide-circle-slosh";\n');
  const { code, out } = await new Promise((done) => {
    const child = execFile(
      process.execPath,
      [join(PAGE, "node_modules/vite/bin/vite.js"), "build", "--logLevel", "warn"],
      { cwd: dir, env: { ...process.env, PAGE_OUT_DIR: join(dir, "out") } },
      (_error, stdout, stderr) => done({ code: child.exitCode, out: stdout + stderr }),
    );
  });
  assert.notEqual(code, 0, out);
  assert.match(out, /i-lucide-circle-slosh/);
});
