// A Linux build of the games has no Direct3D, so the choice offers the drivers it can use. A file
// that already names another driver (written on Windows, or by hand) still shows that value,
// selected, rather than a blank choice that would hide what the game will be told.
const ON_LINUX: readonly string[] = ["auto", "vulkan", "opengl3"];

/** The driver items a Linux player is offered, in the given order, plus the one the file holds. */
export function linuxDrivers<T extends { value: string }>(items: readonly T[], current: string): T[] {
  return items.filter((i) => ON_LINUX.includes(i.value) || i.value === current);
}
