import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, test } from "vitest";
import { directionOf, kitLocale, LOCALES, setLocale } from "../../src/i18n";

type Tree = { [k: string]: string | Tree };

function read(code: string): Tree {
  return JSON.parse(readFileSync(resolve(__dirname, `../../src/locales/${code}.json`), "utf8"));
}

function flatten(tree: Tree, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === "string") out.set(key, v);
    else for (const [kk, vv] of flatten(v, key)) out.set(kk, vv);
  }
  return out;
}

// Named placeholders only; a literal brace is written {'{'} and is no placeholder.
const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z_]\w*)\}/g)].map((m) => m[1]).sort();

const english = flatten(read("en"));

describe.each(LOCALES.filter((c) => c !== "en"))("%s", (code) => {
  const texts = flatten(read(code));

  test("holds exactly the English keys", () => {
    expect([...texts.keys()].sort()).toEqual([...english.keys()].sort());
  });

  test("every text has the English text's placeholders", () => {
    const wrong = [...english].filter(([key, en]) => {
      const text = texts.get(key);
      return text !== undefined && JSON.stringify(placeholders(text)) !== JSON.stringify(placeholders(en));
    });
    expect(wrong.map(([key]) => key)).toEqual([]);
  });

  test("no text is empty", () => {
    expect([...texts].filter(([, v]) => v.trim() === "").map(([k]) => k)).toEqual([]);
  });
});

// The component kit's own texts (a dialog's close button, a slider's thumb) come in the page's
// language; English keeps the kit's built-in ones.
test.each(LOCALES)("the kit speaks %s with the page", async (code) => {
  await setLocale(code);
  if (code === "en") expect(kitLocale.value?.code ?? "en").toBe("en");
  else {
    expect(kitLocale.value?.code.toLowerCase().split("-")[0]).toBe(code);
    expect(kitLocale.value?.dir).toBe(directionOf(code));
  }
});
