"""What the end-to-end tests run the launcher in: an X server with a window manager, the launcher's
test build driven through WebKitWebDriver, and the X tools that answer native dialogs; the loopback
servers, feeds and the test's own user come from loopback.py.

The build folder comes from $E2E_BUILD_DIR (ctest sets it); screenshots go to $E2E_SHOTS_DIR
(default <build>/e2e-shots).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from loopback import (SOURCE_DIR, Home, Server, TestCA, end_processes, make_feed, process_tree, run,  # noqa: E402,F401
                      stop_process, write_game)
from webdriver import Driver, wait_until  # noqa: E402

BUILD_DIR = os.environ.get("E2E_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
BIN_DIR = os.path.join(BUILD_DIR, "bin")
LAUNCHER = os.path.join(BIN_DIR, "tarvessin-launcher-automation")
DEV_PAGE_LAUNCHER = os.path.join(BIN_DIR, "tarvessin-launcher-automation-devpage")
SHIPPED_LAUNCHER = os.path.join(BIN_DIR, "tarvessin-launcher")
MAKE_FEED = os.path.join(BIN_DIR, "make-feed")
TEST_KEY = os.path.join(BUILD_DIR, "test-keys", "manifest.seed")
UPDATER_KEY = os.path.join(BUILD_DIR, "test-keys", "updater.key")
SHOTS_DIR = os.environ.get("E2E_SHOTS_DIR", os.path.join(BUILD_DIR, "e2e-shots"))


def page_origins():
    """The four game origins the test launcher's page was built with (loopback ports the build
    fixes): {"site", "mirror", "orvaldeSite", "orvaldeMirror"}."""
    with open(os.path.join(BUILD_DIR, "e2e", "page-origins.json")) as f:
        return json.load(f)


# ---- X ---------------------------------------------------------------------------------------

class XSession:
    """Xvfb on a free display with openbox, so that focus, activation and hiding behave as on a
    desktop."""

    def __init__(self, folder, size="1600x1000x24"):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["/usr/bin/Xvfb", "-displayfd", str(w), "-screen", "0", size,
                                      "-nolisten", "tcp"], pass_fds=(w,), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "xvfb.log"), "wb"))
        os.close(w)
        number = b""
        with os.fdopen(r, "rb") as f:
            while not number.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    break
                number += c
        if not number.strip():
            stop_process(self.xvfb)
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        self.wm = None
        for _ in range(2):  # a second try when openbox gave up on a loaded machine
            self.wm = subprocess.Popen(["/usr/bin/openbox"], env=self.env(), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL,
                                       stderr=open(os.path.join(folder, "openbox.log"), "ab"))
            try:
                wait_until(lambda: "window id" in self.tool("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"),
                           20, "openbox")
                break
            except TimeoutError:
                stop_process(self.wm)
        else:
            self.stop()
            raise RuntimeError("openbox did not start")

    def env(self):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": self.display}

    def tool(self, *argv, check=False):
        r = subprocess.run(list(argv), capture_output=True, text=True, env=self.env(), timeout=20)
        if check and r.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed: {r.stderr.strip()}")
        return r.stdout if r.returncode == 0 else ""

    def windows_named(self, name):
        """Ids of the mapped windows whose title is exactly `name`."""
        out = self.tool("xdotool", "search", "--onlyvisible", "--name", f"^{_regex(name)}$")
        return [w for w in out.split()]

    def wait_window(self, name, timeout=20):
        return wait_until(lambda: self.windows_named(name), timeout, f"a window named {name!r}")[0]

    def wait_window_gone(self, name, timeout=20):
        wait_until(lambda: not self.windows_named(name), timeout, f"the window {name!r} to close")

    def dialogs(self):
        """Ids of the mapped dialog windows (message boxes, folder pickers)."""
        found = []
        for w in self.tool("xdotool", "search", "--onlyvisible", "--name", ".*").split():
            if "_NET_WM_WINDOW_TYPE_DIALOG" in self.tool("xprop", "-id", w, "_NET_WM_WINDOW_TYPE"):
                found.append(w)
        return found

    def wait_dialog(self, timeout=20):
        return wait_until(lambda: self.dialogs(), timeout, "a dialog window")[0]

    def choose_folder(self, path, timeout=20):
        """Answers the open folder picker with `path`, as a user types it: home folder first (the
        picker opens on "Recent", where a typed location is not taken), then the location."""
        for _ in range(2):
            d = self.wait_dialog(timeout)
            self.keys(d, "alt+Home")
            time.sleep(0.5)
            self.keys(d, "ctrl+l")
            self.type(d, path)
            time.sleep(0.3)
            self.keys(d, "Return")
            try:
                wait_until(lambda: d not in self.dialogs(), 3, "the folder picker to close")
                return
            except TimeoutError:
                if d in self.dialogs():
                    self.keys(d, "alt+s")  # the picker's Select button
                    time.sleep(1)
                if d not in self.dialogs():
                    return
        raise TimeoutError(f"the folder picker did not take {path}")

    def answer(self, mnemonic, timeout=20):
        """Presses the button of the open message box whose underlined letter is `mnemonic`."""
        d = self.wait_dialog(timeout)
        self.keys(d, f"alt+{mnemonic}")
        wait_until(lambda: d not in self.dialogs(), 10, "the message box to close")

    def title(self, window):
        return self.tool("xdotool", "getwindowname", window).strip()

    def keys(self, window, *keys):
        """Sends key presses to `window` after focusing it (real X input events)."""
        self.tool("xdotool", "windowactivate", "--sync", window)
        self.tool("xdotool", "windowfocus", "--sync", window)
        self.tool("xdotool", "key", "--clearmodifiers", "--delay", "60", *keys, check=True)

    def type(self, window, text):
        self.tool("xdotool", "windowfocus", "--sync", window)
        self.tool("xdotool", "type", "--clearmodifiers", "--delay", "20", text, check=True)

    def watch_map(self, window):
        """Starts recording when `window` is unmapped (hidden) and mapped (shown) again."""
        return MapEvents(self, window)

    def screenshot(self, path):
        """The whole screen, native dialogs included."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.tool("import", "-window", "root", path, check=True)
        return path

    def stop(self):
        if self.wm:
            stop_process(self.wm)
        stop_process(self.xvfb)


class MapEvents:
    """xev's structure events of one window, as an independent observer of hiding and showing."""

    def __init__(self, x, window):
        fd, self.path = tempfile.mkstemp(prefix="xev-", suffix=".log")
        self.process = subprocess.Popen(["stdbuf", "-oL", "xev", "-id", window, "-event", "structure", "-event",
                                         "property"], env=x.env(), stdin=subprocess.DEVNULL, stdout=fd,
                                        stderr=subprocess.DEVNULL)
        os.close(fd)
        # xev selects its events some time after it starts: until it reports a property change made
        # after its start, it may not be watching yet. Both kinds are selected in one request.
        wait_until(lambda: self._sees_ping(x, window), 20, "xev to watch the window")

    def _sees_ping(self, x, window):
        x.tool("xprop", "-id", window, "-f", "_E2E_XEV_PING", "8s", "-set", "_E2E_XEV_PING", "1")
        with open(self.path) as f:
            return "_E2E_XEV_PING" in f.read()

    def unmapped_then_mapped(self):
        with open(self.path) as f:
            text = f.read()
        hidden = text.find("UnmapNotify")
        return hidden >= 0 and text.find("MapNotify", hidden + len("UnmapNotify")) >= 0

    def stop(self):
        stop_process(self.process)
        os.unlink(self.path)


def _regex(text):
    out = ""
    for c in text:
        out += "\\" + c if c in ".^$*+?()[]{}|\\" else c
    return out


# ---- the launcher ------------------------------------------------------------------------------

class Launcher:
    """The launcher's test build started by WebKitWebDriver in `x`, for the user `home`; `env`
    adds the feed addresses and the like."""

    def __init__(self, x, home, folder, ca=None, env=None, binary=LAUNCHER):
        full = {**x.env(), **home.env(), "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1"}
        if ca:
            full.update(ca.env())
        full.update(env or {})
        self.x = x
        self.env = full
        self.driver = Driver(full, os.path.join(folder, "webdriver.log"))
        try:
            self.session = self.driver.start(binary)
        except BaseException:
            self.driver.stop()
            raise

    def window(self):
        """The X window of the window "main" (title "Tarvessin")."""
        return self.x.wait_window("Tarvessin")

    def main_visible(self):
        return bool(self.x.windows_named("Tarvessin"))

    def close(self):
        # A launcher that outlived its driver would keep the user's single-instance socket, and
        # the next start for that user would only bring the old window back.
        left = process_tree(self.driver.process.pid)[1:]
        self.session.quit()
        self.driver.stop()
        end_processes(left)


class Shots:
    """Numbered screenshots of one test under SHOTS_DIR/<test>/."""

    def __init__(self, test_name):
        self.dir = os.path.join(SHOTS_DIR, test_name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.n = 0

    def page(self, session, name):
        self.n += 1
        return session.screenshot(os.path.join(self.dir, f"{self.n:02d}-{name}.png"))

    def screen(self, x, name):
        self.n += 1
        return x.screenshot(os.path.join(self.dir, f"{self.n:02d}-{name}.png"))


def temp_folder(name):
    # Not named after the launcher: the page keeps a chosen folder whose path names it as it is.
    return tempfile.mkdtemp(prefix=f"qx-e2e-{name}-")


