import type { GameInfo } from "../catalog";
import type { OrvaldeTab } from "../stores/useOrvaldeSettings";

/** The settings dialog's tabs. A game's pages are named by the same words, so a tab is always one
 * of these and never a text that some page would have to guess at. */
export type SettingsTab = "launcher" | OrvaldeTab;

/** The tabs the dialog offers for a game, in their order. */
export function settingsTabs(game: Pick<GameInfo, "graphics" | "options">): SettingsTab[] {
  return [
    "launcher",
    ...(game.graphics || game.options ? (["graphics"] as const) : []),
    ...(game.options ? (["sound", "play"] as const) : []),
  ];
}
