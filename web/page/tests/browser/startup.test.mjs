import assert from "node:assert/strict";
import { test } from "node:test";
import { openPage, until } from "./harness.mjs";
import { ownErrors } from "./harness.mjs";
import { open, settingsShell } from "./settingsPage.mjs";

test("first run shows the language choice; Arabic turns the document right to left; continue stores it", async () => {
  const app = await openPage();
  try {
    const dialog = app.page.getByRole("dialog");
    await dialog.waitFor();
    await app.shot("first-run-en");
    // The chooser cannot be dismissed.
    await app.page.keyboard.press("Escape");
    await app.page.mouse.click(20, 20);
    await app.settled();
    assert.equal(await dialog.getAttribute("data-state"), "open");
    assert.equal(await dialog.getByRole("button", { name: /close/i }).count(), 0);

    // One script per language, loaded when the language is first used.
    const languageScripts = () =>
      app.page.evaluate(() =>
        performance
          .getEntriesByType("resource")
          .map((e) => new URL(e.name).pathname.match(/^\/assets\/(en|ru|ar|pt|es|de)-[\w-]+\.js$/)?.[1])
          .filter(Boolean),
      );
    assert.deepEqual(await languageScripts(), ["en"]);
    await app.page.locator('[data-locale="ar"]').click();
    await app.page.waitForFunction(() => document.documentElement.dir === "rtl");
    assert.deepEqual(await languageScripts(), ["en", "ar"]);
    assert.equal(await app.page.evaluate(() => document.documentElement.lang), "ar");
    assert.equal(app.sent("settings_set").length, 0, "nothing is stored before continue");
    await app.shot("first-run-ar");
    await app.page.getByTestId("welcome-continue").click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(
      app.sent("settings_set").map((c) => c.args.settings.locale),
      ["ar"],
    );
    assert.equal(await app.page.evaluate(() => document.documentElement.dir), "rtl");
    assert.deepEqual(ownErrors(app), []);
  } finally {
    await app.close();
  }
});

test("a failed save keeps the chooser open with the language applied; continue again retries", async () => {
  let refusals = 1;
  const app = await openPage({
    handlers: {
      settings_set: () => {
        if (refusals-- > 0) throw "Permission denied";
        return null;
      },
    },
  });
  try {
    const dialog = app.page.getByRole("dialog");
    await dialog.waitFor();
    await app.page.locator('[data-locale="ru"]').click();
    await app.page.getByTestId("welcome-continue").click();
    await app.page.waitForFunction(() => document.documentElement.lang === "ru");
    await until("the refused save answered", async () => app.sent("settings_set").length === 1);
    await app.settled();
    assert.equal(await dialog.getAttribute("data-state"), "open");
    await app.shot("first-run-save-failed-ru");
    await app.page.getByTestId("welcome-continue").click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(
      app.sent("settings_set").map((c) => c.args.settings.locale),
      ["ru", "ru"],
    );
  } finally {
    await app.close();
  }
});

test("the browser's language is the first choice", async () => {
  const app = await openPage({ locale: "pt-BR" });
  try {
    await app.page.getByRole("dialog").waitFor();
    assert.equal(await app.page.evaluate(() => document.documentElement.lang), "pt");
    await app.shot("first-run-pt");
  } finally {
    await app.close();
  }
});

// The first screen is laid out in the page's own face: while that face is still loading, every
// size and weight of the text goes down the whole font stack, and each family the system lacks
// costs a font-configuration match in the web view. A face that cannot load, or does not come,
// holds the start up for a second at most.
test("the main screen is first laid out with the page's face loaded, and shows without it", async () => {
  const app = await open(settingsShell());
  try {
    await app.page.locator('[data-test="main-button"]').waitFor();
    await app.page.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (!document.getElementById("app")?.firstElementChild) return;
        observer.disconnect();
        window.__FACES_AT_MOUNT__ = [...document.fonts]
          .filter((f) => f.family.replace(/"/g, "") === "Public Sans" && f.style === "normal")
          .map((f) => f.status);
      }).observe(document, { childList: true, subtree: true });
    });
    const fonts = "**/_fonts/*.woff2";
    await app.page.route(fonts, async (route) => {
      await new Promise((r) => setTimeout(r, 400));
      await route.continue();
    });
    await app.page.reload();
    await app.page.locator('[data-test="main-button"]').waitFor();
    const faces = await app.page.evaluate(() => window.__FACES_AT_MOUNT__);
    assert.ok(faces.includes("loaded"), `the faces when the page was mounted: ${faces}`);

    // A face that fails, and one that never comes: the main screen shows all the same.
    await app.page.unroute(fonts);
    await app.page.route(fonts, (route) => route.abort());
    await app.page.reload();
    await app.page.locator('[data-test="main-button"]').waitFor();
    await app.page.unroute(fonts);
    await app.page.route(fonts, () => {});
    await app.page.reload({ waitUntil: "commit" });
    await app.page.locator('[data-test="main-button"]').waitFor();
  } finally {
    await app.close();
  }
});
