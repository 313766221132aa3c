import assert from "node:assert/strict";
import { test } from "node:test";
import { openPage } from "./harness.mjs";

test("first run shows the language choice; Arabic turns the document right to left; continue stores it", async () => {
  const app = await openPage();
  try {
    const dialog = app.page.getByRole("dialog");
    await dialog.waitFor();
    await app.shot("first-run-en");
    await app.page.locator('[data-locale="ar"]').click();
    await app.page.waitForFunction(() => document.documentElement.dir === "rtl");
    assert.equal(await app.page.evaluate(() => document.documentElement.lang), "ar");
    assert.equal(app.sent("settings_set").length, 0);
    await app.shot("first-run-ar");
    await app.page.getByTestId("welcome-continue").click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(app.sent("settings_set").at(-1).args.settings.locale, "ar");
    assert.deepEqual(app.consoleErrors, []);
  } finally {
    await app.close();
  }
});
