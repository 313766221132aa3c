// @vitest-environment node
import { execFile } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { pageIcons } from "../../scripts/pageIcons";

const PAGE = resolve(__dirname, "../..");
const temps: string[] = [];
afterAll(() => temps.forEach((d) => rmSync(d, { recursive: true, force: true })));

function tempDir(): string {
  const d = mkdtempSync(join(tmpdir(), "page-icons-"));
  temps.push(d);
  return d;
}

describe("pageIcons", () => {
  it("finds the names written in templates and in scripts, once each", () => {
    const dir = tempDir();
    mkdirSync(join(dir, "lib"));
    writeFileSync(join(dir, "A.vue"), '<UIcon name="i-lucide-x" /><UButton icon="i-lucide-folder-open" />');
    writeFileSync(join(dir, "lib", "toasts.ts"), 'export const I = "i-lucide-circle-slash"; // i-lucide-x');
    writeFileSync(join(dir, "notes.md"), "i-lucide-not-a-source");
    // A longer word that merely contains a name is no name.
    writeFileSync(join(dir, "B.ts"), 'const s = "xi-lucide-abc"; const t = "i-lucide-gauge-";');
    expect(pageIcons(dir)).toEqual(["i-lucide-circle-slash", "i-lucide-folder-open", "i-lucide-x"]);
  });

  it("names the toasts' own icons, which no template carries", () => {
    expect(pageIcons(join(PAGE, "src"))).toEqual(
      expect.arrayContaining(["i-lucide-circle-slash", "i-lucide-triangle-alert"]),
    );
  });
});

describe("the page build", () => {
  it("fails on an icon name that the bundled set does not have", async () => {
    const dir = tempDir();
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
    writeFileSync(join(dir, "src", "lib", "misspelt.ts"), 'export const ICON = "i-lucide-circle-slosh";\n');
    const result = await new Promise<{ code: number | null; out: string }>((done) => {
      const child = execFile(
        process.execPath,
        [join(PAGE, "node_modules/vite/bin/vite.js"), "build", "--logLevel", "warn"],
        { cwd: dir, env: { ...process.env, PAGE_OUT_DIR: join(dir, "out") } },
        (_error, stdout, stderr) => done({ code: child.exitCode, out: stdout + stderr }),
      );
    });
    expect(result.code).not.toBe(0);
    expect(result.out).toContain("i-lucide-circle-slosh");
  }, 300_000);
});
