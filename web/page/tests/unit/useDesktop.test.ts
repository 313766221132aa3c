// The window's buttons as the title bar and the start-failure screen use them: each sends its
// operation for the page's own window, and a refusal or any reply is of no interest to the page.
import { afterEach, expect, test, vi } from "vitest";
import { useDesktop } from "../../src/composables/useDesktop";
import { type FakeShell, installFakeShell } from "./fakeInternals";

let shell: FakeShell | undefined;
afterEach(() => {
  shell?.uninstall();
  shell = undefined;
});

test("the window buttons send their operation and let a refusal go", async () => {
  const loose: unknown[] = [];
  const note = (reason: unknown) => loose.push(reason);
  process.on("unhandledRejection", note);
  try {
    shell = installFakeShell(
      {
        "plugin:window|minimize": () => null,
        "plugin:window|close": () => {
          throw "window.close not allowed";
        },
      },
      "launcher",
    );
    const { minimize, close } = useDesktop();
    minimize();
    close();
    await vi.waitFor(() => expect(shell!.calls.length).toBe(2));
    // Node reports a rejection nobody handled once the turn it settled in has ended.
    await new Promise((turn) => setImmediate(turn));
    expect(shell.calls).toEqual([
      { cmd: "plugin:window|minimize", args: { label: "launcher" } },
      { cmd: "plugin:window|close", args: { label: "launcher" } },
    ]);
    expect(loose).toEqual([]);
  } finally {
    process.off("unhandledRejection", note);
  }
});
