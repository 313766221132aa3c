import { t } from "../i18n";
import { classifyError } from "../lib/classifyError";
import { showToast } from "../lib/toasts";
import { useState } from "../state";
import { useGame, type GameState } from "../stores/useGame";
import { useSettings } from "../stores/useSettings";

// How long the offline warning stands before the game starts when the window hides for it, so
// that the player reads it before the window goes.
const OFFLINE_NOTICE_MS = 3_000;

/**
 * The main button's Play: reload, an update first when a newer build is out, then the start. The
 * picker and the main button both read how far it is, so its two flags are shared by the page.
 */
export function usePlayPath() {
  const { settings, game } = useSettings();
  const store = useGame();
  const { status, state } = store;
  const launching = useState<boolean>("play-launching", () => false);
  // The game of the play path under way, from the press of Play until the game has started or the
  // start has failed and said so: the picker and the main button hold it fixed throughout, also
  // while the status reload after the path's update runs.
  const playFor = useState<string | null>("play-for", () => null);

  async function playPath() {
    const id = game.value.id;
    playFor.value = id;
    launching.value = true;
    try {
      await store.refresh();
      if (state.value === "update") {
        showToast({
          title: t("game.updateBeforePlay", { v: status.value?.remote }),
          color: "info",
          icon: "i-lucide-refresh-cw",
        });
        // Cleared for the update, so the button shows Cancel and can stop it.
        launching.value = false;
        await store.run("update", id);
        // Read again: the update has changed the state since the test above.
        if ((state.value as GameState) !== "ready") return;
        launching.value = true;
      } else if (status.value?.error) {
        showToast({ title: t("game.playOffline"), color: "warning", icon: "i-lucide-wifi-off" });
        if (settings.value.hideOnPlay) await new Promise((r) => setTimeout(r, OFFLINE_NOTICE_MS));
      }
      await store.play(id);
    } catch (e) {
      classifyError(e);
    } finally {
      launching.value = false;
      playFor.value = null;
    }
  }

  return { launching, playFor, playPath };
}
