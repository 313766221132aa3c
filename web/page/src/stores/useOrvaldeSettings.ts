import { invoke } from "../shell/bridge";
import type { Orvalde } from "../shell/protocol";
import { recordStore } from "./recordStore";

export type { Orvalde };

export type OrvaldeField = keyof Orvalde;
export type OrvaldeTab = "graphics" | "sound" | "play";

export const orvaldeDefault: Readonly<Orvalde> = Object.freeze({
  full: false,
  wide: 0,
  high: 0,
  driver: "auto",
  vsync: true,
  fpsCap: 0,
  shadows: 3,
  shadowQuality: 2,
  fx: 3,
  smooth: 2,
  renderScale: 4,
  range: 2,
  ssao: false,
  glow: false,
  weaponLight: 2,
  style: 0,
  brightness: 1,
  uiScale: 1.25,
  music: 1,
  effects: 1,
  musicOn: true,
  soundOn: true,
  classicMove: true,
  look: 1,
  invertY: false,
  lang: "",
  chatTranslate: true,
  helmet: true,
  tips: true,
  selfName: true,
  peerNames: true,
  selfGuard: true,
  peerGuards: true,
  lowHealth: true,
  hobble: true,
  askParty: true,
  askClan: true,
  askTrade: true,
  askGear: true,
  askSoul: true,
  askWhisper: true,
  askFriend: true,
  heraldHone: true,
  heraldBoss: true,
  heraldLoot: true,
});

export type OrvaldePreset = Pick<
  Orvalde,
  "shadows" | "shadowQuality" | "fx" | "smooth" | "renderScale" | "range" | "ssao" | "glow" | "weaponLight"
>;

// Minimum, medium, high (the game's own defaults) and maximum.
export const orvaldePresets: readonly Readonly<OrvaldePreset>[] = Object.freeze([
  {
    shadows: 0,
    shadowQuality: 0,
    fx: 1,
    smooth: 0,
    renderScale: 2,
    range: 0,
    ssao: false,
    glow: false,
    weaponLight: 0,
  },
  {
    shadows: 2,
    shadowQuality: 1,
    fx: 2,
    smooth: 1,
    renderScale: 4,
    range: 1,
    ssao: false,
    glow: false,
    weaponLight: 1,
  },
  {
    shadows: 3,
    shadowQuality: 2,
    fx: 3,
    smooth: 2,
    renderScale: 4,
    range: 2,
    ssao: false,
    glow: false,
    weaponLight: 2,
  },
  {
    shadows: 4,
    shadowQuality: 3,
    fx: 3,
    smooth: 3,
    renderScale: 4,
    range: 3,
    ssao: true,
    glow: true,
    weaponLight: 2,
  },
]);

// The index of the preset the record matches in every one of its fields, or -1 (custom).
export function orvaldePresetOf(o: Orvalde): number {
  return orvaldePresets.findIndex((row) =>
    (Object.keys(row) as (keyof OrvaldePreset)[]).every((k) => row[k] === o[k]),
  );
}

// What each tab's defaults button resets. The game language is in none: once chosen, the
// launcher cannot make the game ask again.
export const orvaldeTabKeys: Readonly<Record<OrvaldeTab, readonly OrvaldeField[]>> = Object.freeze({
  graphics: [
    "full",
    "wide",
    "high",
    "driver",
    "vsync",
    "fpsCap",
    "shadows",
    "shadowQuality",
    "fx",
    "smooth",
    "renderScale",
    "range",
    "ssao",
    "glow",
    "weaponLight",
    "style",
    "brightness",
    "uiScale",
  ],
  sound: ["music", "effects", "musicOn", "soundOn", "classicMove", "look", "invertY"],
  play: [
    "chatTranslate",
    "helmet",
    "tips",
    "selfName",
    "peerNames",
    "selfGuard",
    "peerGuards",
    "lowHealth",
    "hobble",
    "askParty",
    "askClan",
    "askTrade",
    "askGear",
    "askSoul",
    "askWhisper",
    "askFriend",
    "heraldHone",
    "heraldBoss",
    "heraldLoot",
  ],
});

export function useOrvaldeSettings() {
  const { state, load, save } = recordStore<Orvalde>(
    "orvalde",
    orvaldeDefault,
    () => invoke("orvalde_get"),
    (settings) => invoke("orvalde_set", { settings }),
  );
  return { orvalde: state, load, save };
}
