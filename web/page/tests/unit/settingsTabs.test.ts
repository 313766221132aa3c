import { describe, expect, it } from "vitest";
import { GAMES } from "../../src/catalog";
import { settingsTabs } from "../../src/lib/settingsTabs";

describe("settingsTabs", () => {
  it.each([
    [{ graphics: false, options: false }, ["launcher"]],
    [{ graphics: true, options: false }, ["launcher", "graphics"]],
    [{ graphics: false, options: true }, ["launcher", "graphics", "sound", "play"]],
  ])("%j offers %j", (game, tabs) => {
    expect(settingsTabs(game)).toEqual(tabs);
  });

  it("gives the first game two tabs and the second game and its test edition four", () => {
    expect(Object.fromEntries(GAMES.map((g) => [g.id, settingsTabs(g).length]))).toEqual({
      glimmerdale: 2,
      orvalde: 4,
      "orvalde-test": 4,
    });
  });
});
