// A game that ends within moments of its start (a crash at start, a missing library): the
// watcher's "game://closed" reaches the page before `game_play`'s own answer. The page ends as the
// run did: the picker free, the main button Play again, and the crash hint shown. In English and
// Arabic.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { open, settingsShell, tx, until } from "./settingsPage.mjs";

const mainButton = (app) => app.page.locator('[data-test="main-button"]');

for (const locale of ["en", "ar"]) {
  describe(`in ${locale}`, () => {
    it("a game that exits before its start is answered leaves nothing running", async () => {
      let app;
      const shell = settingsShell({
        locale,
        statuses: { glimmerdale: { installed: "1.4.2", playable: true } },
        extra: {
          game_play: async () => {
            await app.emit("game://closed", { code: 127, seconds: 0 });
            return null;
          },
        },
      });
      app = await open(shell);
      await until("ready", async () => (await mainButton(app).getAttribute("data-state")) === "ready");
      await mainButton(app).click();
      await until("the game started", async () => app.sent("game_play").length === 1);
      // The crash hint of such a run still shows.
      await app.page
        .locator("[role=region] li")
        .filter({ hasText: tx("game.crashed", {}, locale) })
        .waitFor();
      await app.settled();
      assert.equal(await mainButton(app).getAttribute("data-state"), "ready");
      assert.notEqual(await mainButton(app).getAttribute("aria-busy"), "true", "the main button is not busy");
      assert.equal(await mainButton(app).isDisabled(), false, "the main button can be pressed");
      const locked = await app.page
        .locator("[role=tab][data-game]")
        .evaluateAll((tabs) => tabs.filter((t) => t.disabled).map((t) => t.dataset.game));
      assert.deepEqual(locked, [], "no game of the picker is locked");
      await app.shot(`quick-exit-${locale}`);

      // And it can be started again.
      await mainButton(app).click();
      await until("started again", async () => app.sent("game_play").length === 2);
    });
  });
}
