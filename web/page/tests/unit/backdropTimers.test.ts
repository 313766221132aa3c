// The backdrop's timers go with it: when the main page builds a new backdrop for another game, the
// old one's slideshow no longer turns and wakes the page. (This document draws no pictures, so no
// fade starts here; the browser suite follows the fades.)
import { mount } from "@vue/test-utils";
import { afterEach, expect, it, vi } from "vitest";
import Backdrop from "../../src/components/Backdrop.vue";

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

it("leaves no timer behind once it goes", async () => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
  vi.stubGlobal("fetch", () => new Promise(() => {}));
  const wrapper = mount(Backdrop, { props: { shots: ["/bg/a.webp", "/bg/b.webp", "/bg/c.webp"] } });
  await vi.advanceTimersByTimeAsync(12_500);
  // The slideshow turns while the backdrop is there.
  expect(vi.getTimerCount()).toBeGreaterThan(0);
  wrapper.unmount();
  expect(vi.getTimerCount()).toBe(0);
});
