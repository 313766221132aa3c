// The page's own catalog of the games, independent of the core's.
export interface GameInfo {
  id: string;
  name: string;
  folder: string;
  graphics: boolean;
  options: boolean;
  status: "live" | "beta" | "test";
  site: string;
  msk: string;
}

const O = __PAGE_ORIGINS__;

export const GAMES: readonly GameInfo[] = [
  {
    id: "glimmerdale",
    name: "Glimmerdale",
    folder: "Tarvessin Glimmerdale",
    graphics: true,
    options: false,
    status: "beta",
    site: O.site,
    msk: O.mirror,
  },
  {
    id: "orvalde",
    name: "Vennmarch",
    folder: "Tarvessin Vennmarch",
    graphics: false,
    options: true,
    status: "live",
    site: O.orvaldeSite,
    msk: O.orvaldeMirror,
  },
  {
    id: "orvalde-test",
    name: "Vennmarch · Test",
    folder: "Tarvessin Vennmarch Test",
    graphics: false,
    options: true,
    status: "test",
    site: O.orvaldeSite,
    msk: O.orvaldeMirror,
  },
];

/** The game picker's order. */
export const SHOWN_GAMES: readonly GameInfo[] = ["orvalde", "orvalde-test", "glimmerdale"].map(
  (id) => GAMES.find((g) => g.id === id) as GameInfo,
);

/** Each game's background pictures in showing order; the first is also its picker thumbnail. */
export const gameShots: Readonly<Record<string, readonly string[]>> = {
  glimmerdale: ["/bg/glimmerdale-meadows.webp", "/bg/glimmerdale-harbour.webp", "/bg/glimmerdale-ridge.webp"],
  orvalde: ["/bg/vennmarch-frontier.webp"],
  "orvalde-test": ["/bg/vennmarch-frontier.webp"],
};

/** The mirror for the region "msk", the site for any other region. */
export function siteFor(region: string, game: GameInfo = GAMES[0]): string {
  return region === "msk" ? game.msk : game.site;
}
