import assert from "node:assert/strict";
import { test } from "node:test";
import { openPage, until } from "./harness.mjs";
import { ownErrors } from "./harness.mjs";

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
