// The main page looks for a launcher update when it starts and every ten minutes after, also while
// a game job runs (when the status reload pauses).
import { mount } from "@vue/test-utils";
import ui from "@nuxt/ui/vue-plugin";
import { afterEach, describe, expect, it, vi } from "vitest";
import UApp from "@nuxt/ui/components/App.vue";
import { defineComponent, h } from "vue";
import { i18n, setLocale } from "../../src/i18n";
import MainPage from "../../src/components/MainPage.vue";
import { resetState } from "../../src/state";
import { useGame } from "../../src/stores/useGame";
import { installFakeShell } from "./fakeInternals";
import { ticks } from "./ticks";

afterEach(() => {
  vi.useRealTimers();
  resetState();
});

const statusOf = () => ({
  dir: "",
  installed: null,
  remote: "1.4.2",
  remoteBuilt: null,
  download: 1,
  disk: 1,
  playable: false,
  error: null,
});

it("looks at start and every 600 s, also during a job", async () => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
  await setLocale("en");
  const status = statusOf();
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

// The page's ten-minute timer ends with the page, also when the page goes before its first answers
// come in. The test build's short period stands in for the ten minutes; a clock of the test's own
// on that period, started after the page went, tells when a tick of a leftover timer would be due.
describe("the page's reload timer", () => {
  const PERIOD_MS = 20;
  const PERIOD_KEY = "__QX_TEST_PERIOD_MS__";

  afterEach(() => {
    delete (globalThis as Record<string, unknown>)[PERIOD_KEY];
    vi.unstubAllGlobals();
  });

  async function page(gate: Promise<void> = Promise.resolve()) {
    (globalThis as Record<string, unknown>)[PERIOD_KEY] = PERIOD_MS;
    await setLocale("en");
    const shell = installFakeShell({
      game_status: async () => {
        await gate;
        return statusOf();
      },
      self_update_check: async () => {
        await gate;
        return null;
      },
    });
    vi.stubGlobal("fetch", () => new Promise(() => {}));
    const Root = defineComponent(() => () => h(UApp, null, { default: () => h(MainPage) }));
    const wrapper = mount(Root, { global: { plugins: [ui, i18n] }, attachTo: document.body });
    const count = () => shell.calls.filter((c) => c.cmd === "self_update_check").length;
    return { shell, wrapper, count };
  }

  it("stops when the page goes", async () => {
    const { shell, wrapper, count } = await page();
    // It ticks while the page is there.
    await vi.waitFor(() => expect(count()).toBeGreaterThanOrEqual(2));
    wrapper.unmount();
    const atUnmount = count();
    await ticks(5, PERIOD_MS);
    expect(count()).toBe(atUnmount);
    shell.uninstall();
  });

  it("never starts when the page went before the first answers", async () => {
    let answer = () => {};
    const { shell, wrapper, count } = await page(new Promise<void>((r) => (answer = r)));
    await vi.waitFor(() => expect(count()).toBe(1));
    wrapper.unmount();
    answer();
    // The start-up's look has had its answer, so the page would now start its timer.
    await ticks(5, PERIOD_MS);
    expect(count()).toBe(1);
    shell.uninstall();
  });
});
