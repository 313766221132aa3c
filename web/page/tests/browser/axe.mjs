// axe-core, the accessibility rules engine, run in the page as it stands: the violations a
// screen-reader or keyboard user meets that count here are the serious and critical ones and any
// content outside a landmark ("region").
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

/** Resolves once no animation or transition with an end is running: a colour caught halfway
 * through its change is no colour the player looks at. */
export async function stillPage(page) {
  await page.waitForFunction(() =>
    document
      .getAnimations()
      .every((a) => a.playState !== "running" || a.effect?.getComputedTiming().endTime === Infinity),
  );
}

/** The violations that count, each as "rule (impact): target, target…" for a readable failure. */
export async function axeViolations(page) {
  await stillPage(page);
  // Evaluated through the browser's debugging protocol, which the page's policy does not govern:
  // the page itself never loads it.
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE_SOURCE);
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      targets: v.nodes.map((n) => n.target.join(" ")),
    }));
  });
  return found
    .filter((v) => v.impact === "serious" || v.impact === "critical" || v.id === "region")
    .map((v) => `${v.id} (${v.impact}): ${v.help}: ${v.targets.join(", ")}`);
}
