import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

// The kit bundles only what it finds in templates, and skips a scanned name it cannot resolve
// without a word; an icon named in a script (a toast's) would then stay empty at run time. The
// page build hands it this list instead, whose names it must resolve or fail.
const ICON = /(?<![\w-])i-lucide-[a-z0-9]+(?:-[a-z0-9]+)*(?![\w-])/g;

/** Every icon name written in the page's sources (.vue and .ts under `dir`), sorted. */
export function pageIcons(dir: string): string[] {
  const names = new Set<string>();
  for (const entry of readdirSync(dir, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile() || !/\.(vue|ts)$/.test(entry.name)) continue;
    const text = readFileSync(join(entry.parentPath, entry.name), "utf8");
    for (const [name] of text.matchAll(ICON)) names.add(name);
  }
  return [...names].sort();
}
