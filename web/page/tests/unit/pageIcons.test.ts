// @vitest-environment node
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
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
