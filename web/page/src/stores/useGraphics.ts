import { invoke } from "../shell/bridge";
import type { Graphics } from "../shell/protocol";
import { recordStore } from "./recordStore";

export type { Graphics };

export const graphicsDefault: Readonly<Graphics> = Object.freeze({
  mode: 1,
  vsync: true,
  maxFps: 0,
  renderScale: 1,
  msaa: 2,
  fxaa: false,
  shadows: 3,
  far: 1000,
  effects: 3,
  cel: 0,
  driver: "auto",
  renderThread: true,
});

// What the low-settings button changes; display mode, sync, frame limit, driver and render
// thread are the player's own choices and stay.
export const graphicsLow: Readonly<Partial<Graphics>> = Object.freeze({
  renderScale: 0.7,
  msaa: 0,
  fxaa: true,
  shadows: 0,
  far: 300,
  effects: 1,
  cel: 0,
});

export function useGraphics() {
  const { state, load, save } = recordStore<Graphics>(
    "graphics",
    graphicsDefault,
    () => invoke("graphics_get"),
    (graphics) => invoke("graphics_set", { graphics }),
  );
  return { graphics: state, load, save };
}
