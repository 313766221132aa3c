import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { DEFAULT_SETTINGS, inlineScripts, openPage, PAGE_DIR, servePage } from "./harness.mjs";
import { GAME_ORIGINS, ownErrors } from "./harness.mjs";

test("every route of the own origin answers the HTML shell with the policy and its script hashes", async () => {
  const server = await servePage();
  try {
    const index = readFileSync(join(PAGE_DIR, "index.html"), "utf8");
    assert.equal(inlineScripts(index).length, 4);
    assert.match(
      index,
      /<script type="importmap">\{"imports":\{"#entry":"\/assets\/[^"]+\.js"\}\}<\/script>/,
    );
    for (const copy of ["200.html", "404.html"])
      assert.equal(readFileSync(join(PAGE_DIR, copy), "utf8"), index);
    for (const path of [
      "/",
      "/index.html",
      "/200.html",
      "/404.html",
      "/index",
      "/no/such/route",
      "/assets",
    ]) {
      const r = await fetch(server.url + path);
      assert.equal(r.status, 200, path);
      assert.equal(r.headers.get("content-type"), "text/html", path);
      assert.equal(await r.text(), index, path);
      assert.match(
        r.headers.get("content-security-policy"),
        /; script-src 'self'( 'sha256-[A-Za-z0-9+/=]+'){5,}$/,
      );
    }
    const latest = await (await fetch(server.url + "/assets/builds/latest.json")).json();
    assert.match(latest.id, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    const meta = await (await fetch(`${server.url}/assets/builds/meta/${latest.id}.json`)).json();
    assert.deepEqual(meta, { ...latest, prerendered: [] });
    for (const [path, type] of [
      ["/favicon.svg", "image/svg+xml"],
      ["/bg/vennmarch-frontier.webp", "image/webp"],
    ])
      assert.equal((await fetch(server.url + path)).headers.get("content-type"), type);
  } finally {
    await server.close();
  }
});

test("the page runs under the policy: nothing blocked, nothing fetched from elsewhere", async () => {
  const app = await openPage({ path: "/some/route" });
  try {
    await app.page.getByRole("dialog").waitFor();
    // The fonts and the picture files come from the page's own origin.
    await app.page.evaluate(() => document.fonts.ready);
    assert.deepEqual(ownErrors(app), []);
    assert.deepEqual(
      app.requests.filter((u) => !GAME_ORIGINS.some((o) => u.startsWith(o))),
      [],
    );
  } finally {
    await app.close();
  }
});

test("a stored language starts without the chooser", async () => {
  const app = await openPage({
    handlers: { settings_get: () => [{ ...DEFAULT_SETTINGS, locale: "de" }, {}] },
  });
  try {
    await app.page.waitForFunction(() => document.documentElement.lang === "de");
    assert.equal(await app.page.getByRole("dialog").count(), 0);
    assert.equal(await app.page.evaluate(() => document.documentElement.dir), "ltr");
    assert.deepEqual(ownErrors(app), []);
  } finally {
    await app.close();
  }
});

test("outside the shell the page sends nothing and asks for the language at every start", async () => {
  const app = await openPage({ shell: false });
  try {
    await app.page.getByRole("dialog").waitFor();
    assert.equal(await app.page.evaluate(() => "__QX_SHELL__" in window), false);
    await app.page.locator('[data-locale="es"]').click();
    await app.page.getByTestId("welcome-continue").click();
    await app.page.getByRole("dialog").waitFor({ state: "detached" });
    assert.equal(await app.page.evaluate(() => document.documentElement.lang), "es");
    await app.page.reload();
    await app.page.getByRole("dialog").waitFor();
    assert.deepEqual(
      app.requests.filter((u) => !GAME_ORIGINS.some((o) => u.startsWith(o))),
      [],
    );
    assert.deepEqual(ownErrors(app), []);
  } finally {
    await app.close();
  }
});

// The colour mode: the stored preference, the system's scheme for "system", dark otherwise.
for (const [name, opts, mode] of [
  ["empty storage", {}, "dark"],
  ["stored light", { storage: { "tarvessin-color-mode": "light" } }, "light"],
  ["stored dark", { storage: { "tarvessin-color-mode": "dark" } }, "dark"],
  ["system, light scheme", { storage: { "tarvessin-color-mode": "system" }, colorScheme: "light" }, "light"],
  ["system, dark scheme", { storage: { "tarvessin-color-mode": "system" }, colorScheme: "dark" }, "dark"],
  ["unreadable storage", { storage: { "tarvessin-color-mode": "light" }, blockStorage: true }, "dark"],
]) {
  test(`colour mode: ${name} gives ${mode}`, async () => {
    const app = await openPage(opts);
    try {
      const classes = await app.page.evaluate(() => [...document.documentElement.classList]);
      assert.ok(classes.includes(mode), classes.join(" "));
      assert.ok(!classes.includes(mode === "dark" ? "light" : "dark"), classes.join(" "));
      assert.deepEqual(ownErrors(app), []);
    } finally {
      await app.close();
    }
  });
}
