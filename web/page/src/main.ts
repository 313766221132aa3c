import ui from "@nuxt/ui/vue-plugin";
import { createApp } from "vue";
import App from "./App.vue";
import StartFailure from "./components/StartFailure.vue";
import { followDocumentLanguage, i18n } from "./i18n";
import { startUp, wantedLanguage } from "./startup";
import { mendTabKey } from "./tabKey";
import { askStatusEarly } from "./stores/useGame";
import "./styles/main.css";

const FACE_WAIT_MS = 1000;

// Start-up milestones on the page's clock, read by the start-up benchmark.
performance.mark("scripts-evaluated");
// The window shows the page's own frame (the stylesheet's background) from the first paint; the
// app is mounted once the settings are loaded and the language is chosen, which needs no network.
followDocumentLanguage();
mendTabKey();
// The main screen's script is fetched and compiled while the settings load, not after them, and
// the games' status is asked for at the same time.
void import("./components/MainPage.vue").catch(() => {});
askStatusEarly();
try {
  // The page's own face is loaded before the first screen is laid out: until it is, every size and
  // weight of the text goes down the whole font stack, and each family there that this system does
  // not have costs a font-configuration match (that made the first style pass five times slower).
  // A face that is slow to come never holds the start up for long.
  const face = document.fonts.load("16px 'Public Sans'").catch(() => {});
  await Promise.all([startUp(), Promise.race([face, new Promise((r) => setTimeout(r, FACE_WAIT_MS))])]);
  performance.mark("texts-loaded");
  createApp(App).use(ui).use(i18n).mount("#app");
  performance.mark("app-mounted");
} catch (e) {
  // A window left blank tells the player nothing; this says what happened and offers another try.
  console.error("[лаунчер] запуск:", e);
  createApp(StartFailure, { code: wantedLanguage() }).mount("#app");
}
