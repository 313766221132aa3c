import { flushPromises, mount } from "@vue/test-utils";
import ui from "@nuxt/ui/vue-plugin";
import USlider from "@nuxt/ui/components/Slider.vue";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "./fakeInternals";
import OrvaldeSettings from "../../src/components/OrvaldeSettings.vue";
import { i18n, setLocale } from "../../src/i18n";
import { useState } from "../../src/state";
import { orvaldeDefault, type Orvalde, type OrvaldeTab } from "../../src/stores/useOrvaldeSettings";

let shell: FakeShell;

beforeAll(async () => {
  await setLocale("en");
});

beforeEach(() => {
  useState<Orvalde>("orvalde", () => ({ ...orvaldeDefault })).value = { ...orvaldeDefault };
  shell = installFakeShell({ orvalde_set: () => null });
});

afterEach(() => shell.uninstall());

function mountTab(tab: OrvaldeTab) {
  return mount(OrvaldeSettings, { props: { tab }, global: { plugins: [ui, i18n] }, attachTo: document.body });
}

function slider(wrapper: ReturnType<typeof mountTab>, field: string) {
  const found = wrapper.findAllComponents(USlider).find((c) => c.attributes("data-field") === field);
  if (!found) throw new Error(`no slider ${field}`);
  return found;
}

const saves = () => shell.calls.filter((c) => c.cmd === "orvalde_set").map((c) => c.args.settings as Orvalde);

// The kit reports a drag's values one by one and its end once; a key step reports its end
// first and its value right after.
const gestures = [
  { name: "a drag", events: [["move", 105], ["move", 120], ["move", 150], ["end"]] as const, stored: 1.5 },
  { name: "a key step", events: [["end"], ["move", 95]] as const, stored: 0.95 },
  { name: "a click on the track", events: [["move", 60], ["end"]] as const, stored: 0.6 },
];

// Mounting the kit's components is slow on a loaded machine; the default 5 s is not enough there.
describe("the second game's sliders", { timeout: 30_000 }, () => {
  it.each(gestures)("store once after $name", async ({ events, stored }) => {
    const wrapper = mountTab("graphics");
    const s = slider(wrapper, "brightness");
    for (const [kind, value] of events) {
      if (kind === "move") s.vm.$emit("update:modelValue", value);
      else s.vm.$emit("change", new Event("change"));
      if (kind === "move") expect(saves()).toEqual([]);
    }
    await flushPromises();
    expect(saves()).toEqual([{ ...orvaldeDefault, brightness: stored }]);
    expect(wrapper.text()).toContain(`· ${Math.round(stored * 100)}%`);
    wrapper.unmount();
  });

  it("store nothing while dragged, and forget a drag that ends without a change", async () => {
    const wrapper = mountTab("sound");
    const s = slider(wrapper, "music");
    for (const v of [90, 70, 40]) s.vm.$emit("update:modelValue", v);
    await flushPromises();
    expect(saves()).toEqual([]);
    expect(wrapper.find("[data-value=music]").text()).toBe("40%");
    // Released back where it began: the kit reports no change, only the release.
    s.vm.$emit("update:modelValue", 100);
    s.element.dispatchEvent(new Event("pointerup", { bubbles: true }));
    await flushPromises();
    expect(saves()).toEqual([]);
    expect(wrapper.find("[data-value=music]").text()).toBe("100%");
    wrapper.unmount();
  });

  it.each([
    ["sound", "music", 35, { music: 0.35 }],
    ["sound", "effects", 0, { effects: 0 }],
    ["sound", "look", 300, { look: 3 }],
  ] as const)("on the %s tab store %s as a factor", async (tab, field, value, patch) => {
    const wrapper = mountTab(tab);
    const s = slider(wrapper, field);
    s.vm.$emit("update:modelValue", value);
    s.vm.$emit("change", new Event("change"));
    await flushPromises();
    expect(saves()).toEqual([{ ...orvaldeDefault, ...patch }]);
    wrapper.unmount();
  });

  it("show the stored value again when the save is refused", async () => {
    shell.uninstall();
    shell = installFakeShell({
      orvalde_set: () => {
        throw "in-use: playing";
      },
    });
    const wrapper = mountTab("graphics");
    const s = slider(wrapper, "brightness");
    s.vm.$emit("update:modelValue", 130);
    s.vm.$emit("change", new Event("change"));
    await flushPromises();
    expect(shell.calls.filter((c) => c.cmd === "orvalde_set")).toHaveLength(1);
    expect(s.find("[role=slider]").attributes("aria-valuenow")).toBe("100");
    expect(wrapper.text()).toContain("· 100%");
    wrapper.unmount();
  });
});
