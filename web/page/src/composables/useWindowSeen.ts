// Whether the player can see the launcher's window: the web view reports the page hidden while
// the window is hidden or minimised, and the shell says when other windows cover it entirely.
// Whatever only moves to be looked at waits while it is unseen.
import { computed, ref, type Ref } from "vue";
import { listen } from "../shell/bridge";

const hidden = ref(false);
const covered = ref(false);
const seen = computed(() => !hidden.value && !covered.value);
let following = false;

export function useWindowSeen(): Readonly<Ref<boolean>> {
  if (!following) {
    following = true;
    const follow = () => (hidden.value = document.visibilityState === "hidden");
    follow();
    document.addEventListener("visibilitychange", follow);
    // Without the event the window counts as uncovered, as in a plain browser.
    listen("window://covered", (now) => (covered.value = now)).catch(() => {});
  }
  return seen;
}
