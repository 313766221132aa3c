// The main page looks for a launcher update when it starts and every ten minutes after, also while
// a game job runs (when the status reload pauses).
import { mount } from "@vue/test-utils";
import ui from "@nuxt/ui/vue-plugin";
import { afterEach, expect, it, vi } from "vitest";
import UApp from "@nuxt/ui/components/App.vue";
import { defineComponent, h } from "vue";
import { i18n, setLocale } from "../../src/i18n";
import MainPage from "../../src/components/MainPage.vue";
import { resetState } from "../../src/state";
import { useGame } from "../../src/stores/useGame";
import { installFakeShell } from "./fakeInternals";

afterEach(() => {
  vi.useRealTimers();
  resetState();
});

it("looks at start and every 600 s, also during a job", async () => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
  await setLocale("en");
  const status = {
    dir: "",
    installed: null,
    remote: "1.4.2",
    remoteBuilt: null,
    download: 1,
    disk: 1,
    playable: false,
    error: null,
  };
  const shell = installFakeShell({
    game_status: () => status,
    self_update_check: () => ({ version: "0.1.27", notes: null }),
  });
  vi.stubGlobal("fetch", () => new Promise(() => {}));
  // The kit's components need the app frame around them, as the app root gives it.
  const Root = defineComponent(() => () => h(UApp, null, { default: () => h(MainPage) }));
  const wrapper = mount(Root, { global: { plugins: [ui, i18n] }, attachTo: document.body });
  const count = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).length;
  await vi.advanceTimersByTimeAsync(10);
  expect(count("self_update_check")).toBe(1);
  const statusAtStart = count("game_status");
  await vi.advanceTimersByTimeAsync(599_980);
  expect(count("self_update_check")).toBe(1);
  await vi.advanceTimersByTimeAsync(20);
  expect(count("self_update_check")).toBe(2);
  expect(count("game_status")).toBe(2 * statusAtStart);
  useGame().working.value = "install";
  await vi.advanceTimersByTimeAsync(600_000);
  expect(count("self_update_check")).toBe(3);
  expect(count("game_status")).toBe(2 * statusAtStart);
  wrapper.unmount();
  shell.uninstall();
  vi.unstubAllGlobals();
});
