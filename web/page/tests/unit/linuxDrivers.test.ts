import { describe, expect, it } from "vitest";
import { linuxDrivers } from "../../src/lib/linuxDrivers";

const ALL = ["auto", "vulkan", "d3d12", "opengl3", "d3d11"].map((value) => ({ value, label: value }));

describe("linuxDrivers", () => {
  it.each([
    ["auto", ["auto", "vulkan", "opengl3"]],
    ["opengl3", ["auto", "vulkan", "opengl3"]],
    // A file written on Windows keeps its value on screen, in its place in the order.
    ["d3d12", ["auto", "vulkan", "d3d12", "opengl3"]],
    ["d3d11", ["auto", "vulkan", "opengl3", "d3d11"]],
    // A value no list knows is not invented.
    ["metal", ["auto", "vulkan", "opengl3"]],
  ])("with %s in the file offers %j", (current, offered) => {
    expect(linuxDrivers(ALL, current).map((i) => i.value)).toEqual(offered);
  });
});
