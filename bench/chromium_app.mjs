// The start-up benchmark's Electron-style yardstick: Debian's Chromium in --app mode, in a window of
// the launcher's size, showing a built page folder served the way the browser tests serve it, with
// their stand-in for the shell's internals object answering a returning user (English, the first
// game installed and up to date).
//
//   node bench/chromium_app.mjs <page folder> <status text>
//
// Prints one line "RESULT <json>" once the status text is painted (the page's clock and milestones,
// the status command's round trip on the same clock), then keeps the window open until its
// standard input closes.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const HERE = dirname(fileURLToPath(import.meta.url));
const PAGE_PROJECT = join(HERE, "..", "web", "page");
const [folder, ready] = process.argv.slice(2);
const harness = await import(pathToFileURL(join(PAGE_PROJECT, "tests", "browser", "harness.mjs")));
const { chromium } = createRequire(join(PAGE_PROJECT, "package.json"))("playwright-core");
const probe = readFileSync(join(HERE, "status_probe.js"), "utf8");

const version = { installed: "1.0.0", remote: "1.0.0", playable: true, download: 0 };
const handlers = {
  ...harness.defaultHandlers(),
  settings_get: () => [{ ...harness.DEFAULT_SETTINGS, locale: "en" }, harness.DEFAULT_DIRS],
  game_status: ({ game }) => ({ ...harness.notInstalled(game), ...version }),
};
const roundTrips = [];

const server = await harness.servePage(resolve(folder));
const profile = mkdtempSync(join(tmpdir(), "bench-chromium-"));
const launched = Date.now();
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: false,
  viewport: null,
  args: [
    "--app=about:blank",
    "--window-size=1120,680",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
});
await context.exposeFunction("__fakeInvoke", async (cmd, text) => {
  const asked = Date.now();
  const handler = handlers[cmd];
  const answer = cmd === "plugin:event|listen" || !handler ? { ok: 1 } : { ok: (await handler(JSON.parse(text))) ?? null };
  if (cmd === "game_status") roundTrips.push([asked, Date.now()]);
  return answer;
});
await context.addInitScript(harness.fakeInternals, { name: "__QX_SHELL__", label: "main" });
const page = context.pages()[0] ?? (await context.newPage());
const started = Date.now();
await page.goto(server.url + "/", { waitUntil: "commit" });
const seen = await page.evaluate(
  `new Promise((done) => { const READY = ${JSON.stringify(ready)};\n${probe}\n})`,
);
console.log("RESULT " + JSON.stringify({ ...seen, launched, navigationAsked: started, statusRoundTrips: roundTrips }));

process.stdin.resume();
process.stdin.on("end", async () => {
  await context.close();
  await server.close();
  rmSync(profile, { recursive: true, force: true });
  process.exit(0);
});
