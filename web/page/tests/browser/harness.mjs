// Browser harness: serves a built page folder the way the launcher's shell serves it (path
// fallbacks, content types, the security policy completed with the script hashes) and opens it in
// Debian's Chromium with a scripted stand-in for the shell's internals object. Commands the page
// sends are answered in Node by handlers; a thrown string rejects the page's call.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, resolve, sep } from "node:path";
import { after } from "node:test";
import { chromium } from "playwright-core";

export const PAGE_DIR = resolve(process.env.PAGE_DIR || "dist");
export const SHOTS_DIR = resolve(process.env.PAGE_SHOTS_DIR || join(PAGE_DIR, "..", "page-shots"));
const SHELL_INTERNALS = "__QX_SHELL__";

export const ORIGINS = {
  site: process.env.PAGE_SITE_ORIGIN || "https://tarvessin.example",
  mirror: process.env.PAGE_MIRROR_ORIGIN || "https://mirror.tarvessin.example",
  orvaldeSite: process.env.PAGE_ORVALDE_SITE_ORIGIN || "https://vennmarch.example",
  orvaldeMirror: process.env.PAGE_ORVALDE_MIRROR_ORIGIN || "https://mirror.vennmarch.example",
};

/** The four game origins: the only places besides its own origin the page may fetch from. */
export const GAME_ORIGINS = [ORIGINS.site, ORIGINS.mirror, ORIGINS.orvaldeSite, ORIGINS.orvaldeMirror];

/** The page's console errors, less the failed loads of the game origins (unreachable in tests). */
export function ownErrors(app) {
  return app.consoleErrors.filter(
    (e) => !e.startsWith("Failed to load resource: net::ERR_NAME_NOT_RESOLVED"),
  );
}

// The policy as the launcher configures it, before the served script hashes are added.
export const BASE_POLICY =
  "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; " +
  "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost " +
  [ORIGINS.site, ORIGINS.mirror, ORIGINS.orvaldeSite, ORIGINS.orvaldeMirror].join(" ");

export const DEFAULT_DIRS = {
  glimmerdale: "/home/player/.local/share/Tarvessin Glimmerdale",
  orvalde: "/home/player/.local/share/Tarvessin Vennmarch",
  "orvalde-test": "/home/player/.local/share/Tarvessin Vennmarch Test",
};

export const DEFAULT_SETTINGS = {
  installDir: null,
  installDirs: {},
  game: "glimmerdale",
  hideOnPlay: true,
  locale: null,
  region: "direct",
};

/** A game that is published and not installed. */
export function notInstalled(game) {
  return {
    dir: DEFAULT_DIRS[game] ?? "",
    installed: null,
    remote: "1.4.2",
    remoteBuilt: "2026-11-30",
    download: 2_147_483_648,
    disk: 4_294_967_296,
    playable: false,
    error: null,
  };
}

/** The default answers: a first run (no language stored) with nothing installed. */
export function defaultHandlers() {
  return {
    settings_get: () => [structuredClone(DEFAULT_SETTINGS), structuredClone(DEFAULT_DIRS)],
    settings_set: () => null,
    disk_free: () => 512 * 1024 ** 3,
    game_status: ({ game }) => notInstalled(game),
    game_update: () => null,
    game_cancel: () => null,
    game_play: () => null,
    game_uninstall: () => null,
    game_open_dir: () => null,
    game_open_logs: () => null,
    self_update_check: () => null,
    "plugin:dialog|open": () => null,
    "plugin:dialog|message": () => "No",
    "plugin:opener|open_url": () => null,
    "plugin:window|minimize": () => null,
    "plugin:window|close": () => null,
    // The shell replaces the process and never answers.
    "plugin:process|restart": () => new Promise(() => {}),
  };
}

// ---- waiting --------------------------------------------------------------------------------

/** Polls `check` until it gives a true value (returned), failing with `what` after `timeout` ms. */
export async function until(what, check, timeout = 10_000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end)
      assert.fail(`${what}: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** A promise with its resolve and reject, for a handler that answers when the test says so. */
export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// ---- serving --------------------------------------------------------------------------------

const TYPES = {
  ".html": "text/html",
  ".htm": "text/html",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".webp": "image/webp",
  ".png": "image/png",
};

const hashSource = (text) => `'sha256-${createHash("sha256").update(text).digest("base64")}'`;

function filesUnder(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...filesUnder(p));
    else out.push(p);
  }
  return out;
}

/** The texts of a document's inline scripts (script elements without a src attribute). */
export function inlineScripts(html) {
  const out = [];
  for (const m of html.matchAll(/<script\b((?:[^>"']|"[^"]*"|'[^']*')*)>([\s\S]*?)<\/script/gi))
    if (!/\ssrc\s*=/i.test(m[1])) out.push(m[2]);
  return out;
}

/** The policy header of a served document: the base policy and a script-src with the hashes. */
export function policyFor(html, dir = PAGE_DIR) {
  const scripts = filesUnder(dir).filter((f) => /\.m?js$/.test(f));
  const hashes = [...inlineScripts(html).map(hashSource), ...scripts.map((f) => hashSource(readFileSync(f)))];
  return `${BASE_POLICY}; script-src 'self' ${hashes.join(" ")}`;
}

function lookup(dir, path) {
  const file = (p) => {
    const full = resolve(dir, "." + p);
    if (full !== dir && !full.startsWith(dir + sep)) return null;
    try {
      return statSync(full).isFile() ? full : null;
    } catch {
      return null;
    }
  };
  if (path === "" || path === "/") return file("/index.html");
  const p = path.startsWith("/") ? path : "/" + path;
  return file(p) ?? file(p + ".html") ?? file(p + "/index.html") ?? file("/index.html");
}

const servers = new Set();

/** Serves a page folder on 127.0.0.1; resolves to { url, close() }. */
export function servePage(dir = PAGE_DIR) {
  const server = createServer((req, res) => {
    let path;
    try {
      path = decodeURIComponent(new URL(req.url, "http://localhost").pathname);
    } catch {
      path = "/";
    }
    const file = lookup(dir, path);
    if (!file) {
      res.writeHead(500).end("the page folder has no index.html");
      return;
    }
    const body = readFileSync(file);
    const type = TYPES[extname(file).toLowerCase()] ?? "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type === "text/html") headers["Content-Security-Policy"] = policyFor(body.toString("utf8"), dir);
    res.writeHead(200, headers).end(body);
  });
  const close = () => {
    servers.delete(close);
    // Chromium keeps its connections open; they would hold the server (and the test) up.
    server.closeAllConnections();
    return new Promise((r) => server.close(r));
  };
  servers.add(close);
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () => ok({ url: `http://127.0.0.1:${server.address().port}`, close })),
  );
}

// The news panel asks the game sites, which a test without news servers cannot reach; the web
// view's note about such a failed load is no page error (the game origins are GAME_ORIGINS above).
/** The news panel's request to a game origin: the one address outside its own the page may ask. */
export function isNewsRequest(url) {
  return GAME_ORIGINS.some((o) => url.startsWith(o + "/api/news?"));
}
function gameSiteUnreachable(message) {
  const url = message.location()?.url ?? "";
  return (
    message.text().startsWith("Failed to load resource") && GAME_ORIGINS.some((o) => url.startsWith(o + "/"))
  );
}

// ---- browser --------------------------------------------------------------------------------

let browser;
let profile;
let extraArgs = [];

/** More Chromium switches for this test file's browser; call before its first page opens. */
export function useChromiumArgs(args) {
  extraArgs = args;
}

async function theBrowser() {
  if (!browser) {
    profile = mkdtempSync(join(tmpdir(), "page-chromium-"));
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
      headless: true,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        `--disk-cache-dir=${join(profile, "cache")}`,
        ...extraArgs,
      ],
    });
  }
  return browser;
}

after(async () => {
  for (const close of [...servers]) await close();
  await browser?.close();
  browser = undefined;
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// The page-side half of the stand-in: the same shape as the shell's internals object; each call
// goes to Node through a binding.
export function fakeInternals({ name, label }) {
  const callbacks = new Map();
  let next = 1;
  // How many answers this document has taken, for `settled`; a reload starts a new count.
  let answered = 0;
  const doc = `${Date.now()}-${Math.random()}`;
  Object.defineProperty(window, "__FAKE_ANSWERED__", { get: () => [doc, answered] });
  const addCallback = (callback, once = false) => {
    const id = next++;
    callbacks.set(id, { callback, once });
    return id;
  };
  const removeCallback = (id) => callbacks.delete(id);
  Object.defineProperty(window, "__FAKE_DELIVER__", {
    value: (id, data) => {
      const entry = callbacks.get(id);
      if (!entry) return false;
      if (entry.once) callbacks.delete(id);
      entry.callback(data);
      return true;
    },
  });
  const invoke = async (cmd, args = {}) => {
    const answer = await window.__fakeInvoke(cmd, JSON.stringify(args === undefined ? {} : args), doc);
    answered++;
    if ("error" in answer) throw answer.error;
    return answer.ok;
  };
  Object.defineProperty(window, name, {
    value: Object.freeze({
      invoke,
      addCallback,
      removeCallback,
      windowLabel: label,
    }),
  });
}

function seedStorage(entries) {
  if (sessionStorage.getItem("__seeded__")) return;
  sessionStorage.setItem("__seeded__", "1");
  for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
}

/**
 * Opens the built page.
 *   handlers: command name -> (args) => value | Promise (merged over defaultHandlers())
 *   storage:  local-storage entries present before the page starts
 *   shell:    false opens it as a plain browser would, without the internals object
 *   viewport: { width, height }, the launcher window's 1120 x 680 by default
 *   colorScheme: the system's preferred scheme ("dark" | "light")
 *   locale:   the browser's language ("en-US" by default)
 *   path:     the address path to open, "/" by default
 *   wait:     false returns before the app has rendered
 *   blockStorage: local storage throws on access, as when the web view cannot read it
 *   clock:    the page's timers and clocks run on Playwright's fake clock (`page.clock`), which
 *             runs with real time until the test pauses it
 */
export async function openPage({
  handlers = {},
  storage = {},
  shell = true,
  viewport = { width: 1120, height: 680 },
  colorScheme = "dark",
  locale = "en-US",
  path = "/",
  wait = true,
  blockStorage = false,
  clock = false,
} = {}) {
  const server = await servePage();
  const context = await (await theBrowser()).newContext({ viewport, colorScheme, locale });
  const page = await context.newPage();
  if (clock) await context.clock.install();
  const all = { ...defaultHandlers(), ...handlers };
  const calls = [];
  const consoleErrors = [];
  const requests = [];
  let listeners = [];
  const channelNext = new Map();

  page.on("console", (m) => {
    if (m.type() === "error" && !gameSiteUnreachable(m)) consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  page.on("request", (r) => {
    if (!r.url().startsWith(server.url)) requests.push(r.url());
  });
  page.on("framenavigated", (f) => {
    if (f === page.mainFrame()) listeners = [];
  });

  if (Object.keys(storage).length) await page.addInitScript(seedStorage, storage);
  if (blockStorage)
    await page.addInitScript(() =>
      Object.defineProperty(window, "localStorage", {
        get() {
          throw new DOMException("storage is off", "SecurityError");
        },
      }),
    );
  const answered = new Map(); // document -> answers handed back to it
  if (shell) {
    await page.exposeFunction("__fakeInvoke", async (cmd, text, doc) => {
      const counted = (reply) => (answered.set(doc, (answered.get(doc) ?? 0) + 1), reply);
      const args = JSON.parse(text);
      calls.push({ cmd, args });
      if (cmd === "plugin:event|listen") {
        listeners.push({ event: args.event, handler: args.handler });
        return counted({ ok: listeners.length });
      }
      const handler = all[cmd];
      if (!handler) return counted({ error: `Command ${cmd} not found` });
      try {
        const ok = await handler(args);
        return counted({ ok: ok === undefined ? null : ok });
      } catch (e) {
        return counted({ error: typeof e === "string" ? e : String(e?.message ?? e) });
      }
    });
    await page.addInitScript(fakeInternals, { name: SHELL_INTERNALS, label: "main" });
  }

  const response = await page.goto(server.url + path);
  if (wait) await page.locator("#app > *").first().waitFor({ state: "attached", timeout: 15_000 });

  const deliver = (id, data) => page.evaluate(([i, d]) => window.__FAKE_DELIVER__(i, d), [id, data]);
  const channelId = (id) => (typeof id === "number" ? id : Number(String(id).replace("__QX_CHANNEL__:", "")));

  return {
    page,
    context,
    url: server.url,
    response,
    calls,
    consoleErrors,
    /** Addresses outside the page's own origin that the page asked for. */
    requests,
    /** Sends an event to the page's listeners of that name. */
    async emit(event, payload) {
      for (const [i, l] of listeners.entries())
        if (l.event === event) await deliver(l.handler, { event, id: i + 1, payload });
    },
    async channelSend(id, message) {
      const n = channelId(id);
      const index = channelNext.get(n) ?? 0;
      channelNext.set(n, index + 1);
      await deliver(n, { index, message });
    },
    async channelClose(id) {
      const n = channelId(id);
      await deliver(n, { index: channelNext.get(n) ?? 0, end: true });
    },
    /** Resolves once the page has taken every answer given so far and drawn two frames since,
     * again while that sends more: whatever the last input and those answers set off has run, so
     * that a check for something that must not follow can be made now, however slow the machine. */
    async settled() {
      for (;;) {
        const sent = calls.length;
        const [doc] = (await page.evaluate(() => window.__FAKE_ANSWERED__)) ?? [];
        const given = answered.get(doc) ?? 0;
        await page.waitForFunction(
          ([d, n]) =>
            !window.__FAKE_ANSWERED__ ||
            window.__FAKE_ANSWERED__[0] !== d ||
            window.__FAKE_ANSWERED__[1] >= n,
          [doc, given],
        );
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        if (calls.length === sent && (answered.get(doc) ?? 0) === given) return;
      }
    },
    /** The commands sent so far with this name. */
    sent(cmd) {
      return calls.filter((c) => c.cmd === cmd);
    },
    /** Screenshot into SHOTS_DIR after two animation frames; returns the file. */
    async shot(name) {
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      mkdirSync(SHOTS_DIR, { recursive: true });
      const file = join(SHOTS_DIR, `${name}.png`);
      await page.screenshot({ path: file });
      return file;
    },
    async close() {
      try {
        await context.close();
      } finally {
        await server.close();
      }
    },
  };
}
