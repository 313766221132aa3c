import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { setLocale, t } from "../../src/i18n";
import { toastService } from "../../src/lib/toasts";
import {
  askYesNo,
  inShell,
  invoke,
  listen,
  openFolderDialog,
  openUrl,
  windowOp,
} from "../../src/shell/bridge";
import { Channel } from "../../src/shell/channel";
import { type FakeShell, installFakeShell } from "./fakeInternals";

let shell: FakeShell | undefined;
beforeEach(async () => {
  await setLocale("en");
  toastService().clear();
});
afterEach(() => {
  shell?.uninstall();
  shell = undefined;
});

const STATUS = {
  dir: "/games/g",
  installed: "1.0",
  remote: null,
  remoteBuilt: null,
  download: 0,
  disk: 10,
  playable: true,
  error: null,
};

test("invoke passes the reply and the error text unchanged", async () => {
  shell = installFakeShell({
    game_status: (a) => ({ ...STATUS, dir: `/games/${a.game}` }),
    game_cancel: () => {
      throw "in-use: playing";
    },
  });
  expect(inShell()).toBe(true);
  expect(await invoke("game_status", { game: "orvalde" })).toEqual({ ...STATUS, dir: "/games/orvalde" });
  await expect(invoke("game_cancel")).rejects.toBe("in-use: playing");
  expect(shell.calls).toEqual([
    { cmd: "game_status", args: { game: "orvalde" } },
    { cmd: "game_cancel", args: {} },
  ]);
});

// A reply of another shape must not reach a store, where it would stand as a status or a record.
test.each([
  ["game_status", { game: "g" }, { ...STATUS, download: "12" }],
  ["game_status", { game: "g" }, null],
  ["settings_get", {}, [{ game: "g" }, {}]],
  ["settings_get", {}, { installDir: null }],
  ["disk_free", { dir: "/" }, "12 GB"],
  ["self_update_check", {}, { notes: null }],
  ["graphics_get", {}, "screen"],
] as const)("a reply of the wrong shape to %s rejects", async (cmd, args, reply) => {
  shell = installFakeShell({ [cmd]: () => reply });
  await expect(invoke(cmd as "game_status", args as { game: string })).rejects.toBe(
    `unexpected reply to ${cmd}`,
  );
});

test("an event payload of the wrong shape is dropped", async () => {
  shell = installFakeShell();
  const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  const seen: unknown[] = [];
  await listen("game://closed", (p) => seen.push(p));
  shell.emit("game://closed", { code: "1", seconds: 2 });
  shell.emit("game://closed", { code: null, seconds: 2 });
  expect(seen).toEqual([{ code: null, seconds: 2 }]);
  expect(warn).toHaveBeenCalledTimes(1);
  warn.mockRestore();
});

// Checked by the typecheck of the test suite, not at run time: each line must stay an error.
export function typedCalls(): void {
  // @ts-expect-error a misspelt command
  void invoke("game_stauts", { game: "g" });
  // @ts-expect-error a command's argument missing
  void invoke("game_play");
  // @ts-expect-error an argument of the wrong type
  void invoke("game_update", { game: "g", repair: "yes" });
  // @ts-expect-error an argument under another name
  void invoke("disk_free", { folder: "/" });
  // @ts-expect-error an event the page does not know
  void listen("game://progres", () => {});
  // @ts-expect-error a payload read as another event's
  void listen("game://closed", (p: { phase: string }) => p);
}

test("listen subscribes for any target and hands over the payload", async () => {
  shell = installFakeShell();
  const seen: unknown[] = [];
  await listen("game://progress", (p) => seen.push(p));
  expect(shell.calls[0]).toMatchObject({
    cmd: "plugin:event|listen",
    args: { event: "game://progress", target: { kind: "Any" } },
  });
  expect(typeof shell.calls[0].args.handler).toBe("number");
  shell.emit("game://progress", { phase: "scan", done: 1, total: 2, rate: 0 });
  shell.emit("game://closed", { code: 0, seconds: 1 });
  expect(seen).toEqual([{ phase: "scan", done: 1, total: 2, rate: 0 }]);
});

test("a channel handles its messages in the order sent, whatever order they arrive in", async () => {
  shell = installFakeShell({ self_update_install: () => new Promise(() => {}) });
  const channel = new Channel<{ got: number; size: number | null }>();
  const got: number[] = [];
  channel.onmessage = (m) => got.push(m.got);
  void invoke("self_update_install", { progress: channel });
  await Promise.resolve();
  const marker = shell.calls[0].args.progress;
  expect(marker).toBe(`__QX_CHANNEL__:${channel.id}`);
  // Frames out of order, as a transport may hand them over.
  for (const index of [2, 0, 3, 1])
    shell.deliver(channel.id, { index, message: { got: index * 10, size: null } });
  expect(got).toEqual([0, 10, 20, 30]);
  // The end signal before the last message: the channel waits for it, then lets go.
  shell.deliver(channel.id, { index: 5, end: true });
  shell.deliver(channel.id, { index: 4, message: { got: 40 } });
  shell.deliver(channel.id, { index: 5, message: { got: 99 } });
  expect(got).toEqual([0, 10, 20, 30, 40]);
});

test("the folder picker, the yes/no question and the window buttons send the shell's operations", async () => {
  shell = installFakeShell({
    "plugin:dialog|open": () => "/games",
    "plugin:dialog|message": (a) => (a.message === "Sure?" ? "Yes" : "No"),
    "plugin:window|minimize": () => null,
    "plugin:window|close": () => null,
  });
  expect(await openFolderDialog({ directory: true, defaultPath: "/x", title: "T" })).toBe("/games");
  expect(await askYesNo("Sure?", { title: "Q", kind: "warning" })).toBe(true);
  expect(await askYesNo("Other", { title: "Q", kind: "warning" })).toBe(false);
  await windowOp("minimize");
  await windowOp("close");
  expect(shell.calls).toEqual([
    { cmd: "plugin:dialog|open", args: { options: { directory: true, defaultPath: "/x", title: "T" } } },
    {
      cmd: "plugin:dialog|message",
      args: { message: "Sure?", title: "Q", kind: "warning", buttons: "YesNo" },
    },
    {
      cmd: "plugin:dialog|message",
      args: { message: "Other", title: "Q", kind: "warning", buttons: "YesNo" },
    },
    { cmd: "plugin:window|minimize", args: { label: "main" } },
    { cmd: "plugin:window|close", args: { label: "main" } },
  ]);
});

test("a cancelled picker chooses nothing", async () => {
  shell = installFakeShell({ "plugin:dialog|open": () => null });
  expect(await openFolderDialog({ directory: true, defaultPath: "", title: "" })).toBeNull();
});

test("openUrl: a refused address becomes the generic toast with the address and the text", async () => {
  shell = installFakeShell({
    "plugin:opener|open_url": () => {
      throw "Not allowed to open url";
    },
  });
  await openUrl("https://elsewhere.example/");
  await new Promise((r) => setTimeout(r, 0));
  expect(shell.calls).toEqual([
    { cmd: "plugin:opener|open_url", args: { url: "https://elsewhere.example/" } },
  ]);
  const [toast] = toastService().toasts.value;
  expect(toast).toMatchObject({
    title: t("errors.generic"),
    description: "https://elsewhere.example/: Not allowed to open url",
    color: "error",
    icon: "i-lucide-triangle-alert",
  });
  expect(toast.duration).toBeUndefined();
});

test("outside the shell nothing is sent", async () => {
  expect(inShell()).toBe(false);
  const open = vi.spyOn(window, "open").mockImplementation(() => null);
  await openUrl("https://tarvessin.example/");
  expect(open).toHaveBeenCalledWith("https://tarvessin.example/", "_blank");
  open.mockRestore();
  expect(await openFolderDialog({ directory: true, defaultPath: "", title: "" })).toBeNull();
  expect(await askYesNo("?", { title: "", kind: "warning" })).toBe(false);
  await windowOp("close");
  await listen("game://closed", () => {});
  await expect(invoke("settings_get")).rejects.toBe("not-shell");
});
