import { beforeEach, describe, expect, test } from "vitest";
import { nextTick } from "vue";
import { followDocumentLanguage, i18n, setLocale } from "../../src/i18n";
import { classifyError } from "../../src/lib/classifyError";
import { errorText } from "../../src/lib/errorText";
import { formatBytes } from "../../src/lib/formatBytes";
import { reloadPeriodMs, TEN_MINUTES_MS } from "../../src/lib/period";
import { samePath } from "../../src/lib/samePath";
import { toastService } from "../../src/lib/toasts";

describe("formatBytes", () => {
  // Units come from the language's texts; the number from its number format.
  const unit = (key: string) => i18n.global.t(`units.${key}`);
  test.each([
    ["en", 0, "0", "b"],
    ["en", 1000, "1,000", "b"],
    ["en", 1023, "1,023", "b"],
    ["en", 1024, "1", "kb"],
    ["en", 1536, "2", "kb"],
    ["en", 1_048_576, "1", "mb"],
    ["en", 1_572_864, "1.5", "mb"],
    ["en", 2_199_023_255_552, "2,048", "gb"],
    ["de", 1_572_864, "1,5", "mb"],
    ["de", 2_199_023_255_552, "2.048", "gb"],
    ["ru", 2_199_023_255_552, "2\u00a0048", "gb"],
    ["pt", 1_572_864, "1,5", "mb"],
    ["ar", 1_572_864, new Intl.NumberFormat("ar", { maximumFractionDigits: 1 }).format(1.5), "mb"],
  ])("%s: %d bytes", async (locale, n, number, key) => {
    await setLocale(locale);
    expect(formatBytes(n)).toBe(`${number} ${unit(key)}`);
  });
});

test.each([
  ["D:\\Games\\", "d:/games", true],
  ["C:\\Games", "C:\\Games2", false],
  ["/home/a//b/", "/HOME/A/b", true],
  ["/home/a/./b", "/home/a/b", false],
  ["", "/", true],
])("samePath(%j, %j) is %s", (a, b, same) => {
  expect(samePath(a, b)).toBe(same);
});

test.each([
  ["busy", "busy"],
  [new Error("broken"), "broken"],
  [42, "42"],
  [{ code: 1 }, '{"code":1}'],
  [null, "null"],
])("errorText(%j)", (e, text) => {
  expect(errorText(e)).toBe(text);
});

describe("reloadPeriodMs", () => {
  // Only a positive number set by a test build shortens the timers; anything else would make them
  // spin (0, a negative or a non-number period fires setInterval at once, again and again).
  test.each([
    [undefined, TEN_MINUTES_MS],
    [60_000, 60_000],
    [0, TEN_MINUTES_MS],
    [-5, TEN_MINUTES_MS],
    [Number.NaN, TEN_MINUTES_MS],
    [Number.POSITIVE_INFINITY, TEN_MINUTES_MS],
    ["60000", TEN_MINUTES_MS],
  ])("set to %s: %d ms", (value, expected) => {
    const g = globalThis as Record<string, unknown>;
    if (value === undefined) delete g.__QX_TEST_PERIOD_MS__;
    else g.__QX_TEST_PERIOD_MS__ = value;
    try {
      expect(reloadPeriodMs()).toBe(expected);
    } finally {
      delete g.__QX_TEST_PERIOD_MS__;
    }
  });
});

describe("classifyError", () => {
  beforeEach(async () => {
    await setLocale("en");
    toastService().clear();
  });
  const t = (key: string) => i18n.global.t(key);
  test.each([
    ["cancelled", { title: "errors.cancelled", color: "neutral", icon: "i-lucide-circle-slash" }],
    ["busy: cancelled", { title: "errors.cancelled", color: "neutral", icon: "i-lucide-circle-slash" }],
    ["in-use: playing", { title: "errors.inUse", color: "error", duration: 10_000 }],
    ["in-use: /games/x.pak: Text file busy", { title: "errors.inUse", color: "error", duration: 10_000 }],
    ["busy", { title: "errors.busy", color: "error", duration: 10_000 }],
    ["not-installed", { title: "errors.notInstalled", color: "error", duration: 10_000 }],
    [
      "unknown game: nope",
      { title: "errors.generic", color: "error", duration: 10_000, description: "unknown game: nope" },
    ],
  ])("%s", async (text, want) => {
    classifyError(text);
    await new Promise((r) => setTimeout(r, 0));
    const toasts = toastService().toasts.value;
    expect(toasts).toHaveLength(1);
    const got = toasts[0];
    expect(got.title).toBe(t(want.title));
    expect(got.color).toBe(want.color);
    expect(got.description).toBe((want as { description?: string }).description);
    expect(got.duration).toBe((want as { duration?: number }).duration);
    if (want.color === "error") expect(got.icon).toBe("i-lucide-triangle-alert");
    else expect(got.icon).toBe((want as { icon?: string }).icon);
  });
});

describe("translations", () => {
  test("a key the language lacks shows as itself, with no fallback to another language", async () => {
    await setLocale("de");
    i18n.global.mergeLocaleMessage("en", { probe: { onlyEnglish: "English only" } });
    expect(i18n.global.t("probe.onlyEnglish")).toBe("probe.onlyEnglish");
    expect(i18n.global.t("no.such.key")).toBe("no.such.key");
  });

  test("placeholders are filled by name", async () => {
    await setLocale("en");
    expect(i18n.global.t("game.needUpdate", { from: "1.0", to: "1.1", size: "5 MB" })).toBe(
      "Update 1.0 → 1.1 · download 5 MB",
    );
  });

  test.each([
    ["ar", "rtl"],
    ["de", "ltr"],
  ])("%s sets the document's lang and dir to %s", async (code, dir) => {
    followDocumentLanguage();
    await setLocale(code);
    await nextTick();
    expect(document.documentElement.getAttribute("lang")).toBe(code);
    expect(document.documentElement.getAttribute("dir")).toBe(dir);
  });

  test("an unknown language is refused", async () => {
    await expect(setLocale("fr")).rejects.toThrow("unknown language: fr");
  });
});
