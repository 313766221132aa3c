"""The launcher by keyboard alone, in the real window: real X key presses into WebKitGTK, the real
core, an HTTPS feed on 127.0.0.1. A first run in English confirmed by keys; Shift+Tab (which
WebKitGTK reports with the key "Unidentified") wrapping inside the language chooser, the install
dialog and the settings dialog; Enter twice installs; the main button keeps the focus through the
install and a game that ends at once, after which nothing is left running; the focus comes back to
what opened a dialog; the settings panes keep their scrollbar's room and the fields within the tab
row on every page, and the scrollbar keeps off the fields. Steps in order (each builds on the ones
before); screenshots under <build>/e2e-shots/keyboard/."""

import json
import os
import shutil
import unittest

import harness
from harness import Home, Launcher, Server, Shots, TestCA, XSession, make_feed, temp_folder, wait_until, write_game
from page import Page, Texts

MiB = 1 << 20
EXE = "Glimmerdale.x86_64"
FILES = {"Glimmerdale.pck": 2 * MiB, "data/readme.txt": 300}
# A game that ends at once with an error, as a crash at start or a missing library would.
QUICK_EXIT = "exit 1"

FOCUSED = """const el = document.activeElement;
  if (!el || el === document.body) return null;
  return {test: el.dataset.test || null, slot: el.dataset.slot || null, label: el.getAttribute('aria-label'),
          text: el.textContent.trim().slice(0, 60), inDialog: !!el.closest('[role=dialog]'),
          ring: el.matches(':focus-visible')};"""

# The key events the page receives, as WebKitGTK reports them.
KEYLOG_ON = """window.__keys = [];
  window.addEventListener('keydown', (e) => window.__keys.push({key: e.key, code: e.code, shift: e.shiftKey}),
                          {capture: true});"""


class KeyboardWorld(unittest.TestCase):
    """The launcher for a user with `LOCALE` stored (None: a first run), against a feed of one
    game that ends at once."""

    LOCALE = None
    NAME = "keyboard"

    @classmethod
    def setUpClass(cls):
        cls.folder = temp_folder(cls.NAME)
        cls.x = XSession(cls.folder)
        cls.ca = TestCA(os.path.join(cls.folder, "ca"))
        www = os.path.join(cls.folder, "www")
        src = os.path.join(cls.folder, "src")
        write_game(src, FILES, EXE, QUICK_EXIT)
        make_feed(harness.MAKE_FEED, harness.TEST_KEY, src, os.path.join(www, "downloads", "game"), "1.0.0", EXE)
        cls.server = Server(www, os.path.join(cls.folder, "logs"), cls.ca, "site")
        cls.home = Home(cls.folder)
        # The window stays while the game runs, so that the keys go on reaching it.
        os.makedirs(os.path.dirname(cls.home.settings_file))
        with open(cls.home.settings_file, "w") as f:
            json.dump({"game": "glimmerdale", "hideOnPlay": False, "locale": cls.LOCALE}, f)
        env = {"QX_TEST_SITE_ORIGIN": cls.server.origin, "QX_TEST_MIRROR_ORIGIN": cls.server.origin}
        cls.launcher = Launcher(cls.x, cls.home, cls.folder, ca=cls.ca, env=env)
        cls.s = cls.launcher.session
        cls.t = Texts(cls.LOCALE or "en")
        cls.page = Page(cls.s, cls.t)
        cls.shots = Shots(cls.NAME)
        cls.window = cls.launcher.window()

    @classmethod
    def tearDownClass(cls):
        cls.launcher.close()
        cls.server.stop()
        cls.x.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    # ---- helpers -----------------------------------------------------------------------------

    def keys(self, *keys):
        self.x.keys(self.window, *keys)

    def focused(self):
        return self.s.execute(FOCUSED)

    def wait_focus(self, what, check, timeout=20):
        try:
            return wait_until(lambda: (f := self.focused()) and check(f), timeout, what)
        except TimeoutError as e:
            raise AssertionError(f"{e}; the focus is on {self.focused()}") from None

    def focus_by_keys(self, css):
        """Puts the focus on a control after a real key press, as a keyboard player's focus is."""
        self.keys("Shift_L")
        self.s.execute("document.querySelector(arguments[0]).focus()", css)
        self.wait_focus(f"the focus on {css}", lambda f: True)

    def tab_stops(self):
        """The open dialog's first and last control the Tab key reaches, marked for the test."""
        return self.s.execute("""
            const d = document.querySelector('[role=dialog]');
            const stops = [...d.querySelectorAll("button, [href], input, select, textarea, [tabindex]")]
              .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0 &&
                              getComputedStyle(el).visibility === 'visible');
            stops.forEach((el) => delete el.dataset.tabStop);
            stops[0].dataset.tabStop = 'first';
            stops.at(-1).dataset.tabStop = 'last';
            return stops.length;""")

    def is_stop(self, which):
        return self.s.execute("return document.activeElement?.dataset.tabStop === arguments[0]", which)

    def wraps_both_ways(self, what):
        """Shift+Tab on the open dialog's first control lands on its last; Tab on the last on the
        first. The Shift+Tab keydown is WebKitGTK's own form of it."""
        self.assertGreaterEqual(self.tab_stops(), 2)
        self.focus_by_keys("[data-tab-stop=first]")
        self.s.execute(KEYLOG_ON)
        self.keys("shift+Tab")
        wait_until(lambda: self.is_stop("last"), 20,
                   f"{what}: the last control after Shift+Tab on the first (focus on {self.focused()})")
        presses = [k for k in self.s.execute("return window.__keys") if k["code"] == "Tab"]
        self.assertTrue(presses and all(k["shift"] for k in presses), presses)
        self.keys("Tab")
        wait_until(lambda: self.is_stop("first"), 20,
                   f"{what}: the first control after Tab on the last (focus on {self.focused()})")
        return presses[0]["key"]

    def main_button_focused(self, f):
        return f["test"] == "main-button"

    def enter_twice(self):
        """Enter on the focused main button opens the install dialog on Install, inside which
        Shift+Tab and Tab wrap; Enter on Install then starts the install."""
        self.keys("Return")
        self.page.wait_text(self.t("install.title"))
        self.wait_focus("Install, as the dialog opens", lambda f: f["test"] == "install-start")
        self.shots.page(self.s, "install-dialog-on-install")
        self.wraps_both_ways("install dialog")
        self.focus_by_keys("[data-test=install-start]")
        self.keys("Return")

    def gear(self):
        """The title bar's settings button."""
        return f"header button[aria-label={json.dumps(self.t('settings.title'), ensure_ascii=False)}]"

    def scrollbar_fit(self):
        """How the open settings page's scrolling pane shows its fields beside its scrollbar."""
        return self.s.execute("""
            const pane = document.querySelector('[role=dialog] [data-scroll=fields]');
            const box = pane.getBoundingClientRect();
            const bar = pane.offsetWidth - pane.clientWidth;
            const rtl = getComputedStyle(pane).direction === 'rtl';
            // What the pane shows of its fields: its box less the scrollbar's strip.
            const left = rtl ? box.left + bar : box.left, right = rtl ? box.right : box.right - bar;
            const under = [...pane.querySelectorAll('[data-field]')].filter((f) => {
              const r = f.getBoundingClientRect();
              return r.right > right + 0.5 || r.left < left - 0.5;
            }).map((f) => f.dataset.field);
            return {scrolls: pane.scrollHeight > pane.clientHeight, bar, under};""")

    def assert_scrollbar_off_the_fields(self):
        fit = self.scrollbar_fit()
        self.assertTrue(fit["scrolls"], fit)
        self.assertGreaterEqual(fit["bar"], 8, f"the scrollbar takes no room of its own: {fit}")
        self.assertEqual(fit["under"], [], fit)

    def assert_every_page_in_line(self):
        """Every page of the second game's settings, scrolling or not, keeps the scrollbar's room
        and lays its fields within the tab row's width, so they neither jump from page to page
        nor stick out past the tabs."""
        for tab, field in (("settings.tabLauncher", "dir"), ("settings.tabGraphics", "preset"),
                           ("settings.tabSound", "music"), ("settings.tabPlay", "lang")):
            self.page.press(self.t(tab), "[role=tab]")
            self.s.find(f"[role=dialog] [data-field={field}]", timeout=30)
            fit = self.s.execute("""
                const d = document.querySelector('[role=dialog]');
                const row = d.querySelector('[role=tablist]').getBoundingClientRect();
                const pane = d.querySelector('[data-scroll=fields], [data-panel=launcher]');
                const out = [...pane.querySelectorAll('[data-field], [data-value], button')].filter((el) => {
                  const r = el.getBoundingClientRect();
                  return r.width > 0 && (r.left < row.left - 0.5 || r.right > row.right + 0.5);
                }).map((el) => el.dataset.field || el.dataset.value || el.textContent.trim());
                return {bar: pane.offsetWidth - pane.clientWidth, out};""")
            self.assertGreaterEqual(fit["bar"], 8, f"{tab}: the scrollbar's room not kept: {fit}")
            self.assertEqual(fit["out"], [], f"{tab}: past the tab row: {fit}")


class KeyboardPlayer(KeyboardWorld):
    """A first run in English, step by step."""

    def test_1_first_run_by_keys(self):
        self.page.wait_text(self.t("welcome.title"))
        self.s.wait_for("return document.querySelector('[role=dialog]')?.contains(document.activeElement)",
                        timeout=30, what="the chooser to take the focus")
        key = self.wraps_both_ways("language chooser")
        # WebKitGTK's Shift+Tab, which the kit's trap missed.
        self.assertIn(key, ("Unidentified", "Tab"))
        self.shots.page(self.s, "chooser-wrapped")
        self.focus_by_keys("[data-testid=welcome-continue]")
        self.keys("Return")
        self.page.wait_state("install")
        self.wait_focus("the main button after Continue", self.main_button_focused)
        self.shots.page(self.s, "main-after-continue")

    def test_2_enter_twice_installs(self):
        self.enter_twice()
        self.page.wait_state("working")
        self.wait_focus("the main button through the install", self.main_button_focused)
        self.page.wait_state("ready", timeout=90)
        self.wait_focus("the main button after the install", self.main_button_focused)
        self.assertTrue(self.focused()["ring"], "its ring shows")
        self.shots.page(self.s, "installed-focus-kept")

    def test_3_a_game_that_ends_at_once(self):
        # The watcher's closing event and the start's answer race for such a game: several runs.
        for run in range(1, 4):
            self.keys("Return")  # Play
            wait_until(lambda: self.s.execute(
                "return [...document.querySelectorAll('[role=region] li')].filter((t) =>"
                " t.textContent.includes(arguments[0])).length", self.t("game.crashedHint", code="0x1")) >= run,
                30, f"run {run}: the crash hint")
            # Nothing is left running: the main button is Play again and free, the picker open.
            wait_until(lambda: self.s.execute(
                "const b = document.querySelector('[data-test=main-button]');"
                "return b.dataset.state === 'ready' && b.getAttribute('aria-busy') !== 'true'"), 30,
                f"run {run}: the main button free again")
            locked = self.s.execute(
                "return [...document.querySelectorAll('[role=tab][data-game]')].filter((t) => t.disabled)"
                ".map((t) => t.dataset.game)")
            self.assertEqual(locked, [], f"run {run}")
            self.wait_focus(f"run {run}: the main button after the game ended", self.main_button_focused)
            if run == 1:
                self.shots.page(self.s, "quick-exit")

    def test_4_settings_by_keys(self):
        self.focus_by_keys(self.gear())
        self.keys("Return")
        self.page.wait_text(self.t("settings.tabLauncher"))
        self.s.wait_for("return document.querySelector('[role=dialog]')?.contains(document.activeElement)",
                        timeout=30, what="the dialog to take the focus")
        self.wraps_both_ways("settings dialog")
        self.shots.page(self.s, "settings-wrapped")
        self.keys("Escape")
        self.wait_focus("the title bar's settings button", lambda f: f["label"] == self.t("settings.title")
                        and not f["inDialog"])

        # From the More menu's entry: back on the More button.
        self.focus_by_keys("[data-test=more]")
        self.keys("Return")
        self.s.wait_for("return !!document.querySelector('[role=menu]')", timeout=20, what="the More menu")
        self.s.wait_for("return !!document.activeElement?.closest('[role=menu]')", timeout=20,
                        what="the focus in the menu")
        entries = self.s.execute("return [...document.querySelectorAll('[role=menuitem]')]"
                                 ".filter((e) => !e.dataset.disabled).map((e) => e.textContent.trim())")
        for _ in range(entries.index(self.t("settings.title"))):
            self.keys("Down")
        self.keys("Return")
        self.page.wait_text(self.t("settings.tabLauncher"))
        self.s.wait_for("return document.querySelector('[role=dialog]')?.contains(document.activeElement)"
                        " && !document.querySelector('[role=menu]')", timeout=30, what="the dialog to take the focus")
        self.keys("Escape")
        self.wait_focus("the More button", lambda f: f["test"] == "more")

    def test_5_scrollbar_keeps_off_the_fields(self):
        self.s.find("[data-game=orvalde]", timeout=30).click()
        self.s.find("[data-game=orvalde][aria-selected=true]", timeout=30)
        self.s.find(self.gear()).click()
        self.assert_every_page_in_line()
        self.page.press(self.t("settings.tabGraphics"), "[role=tab]")
        self.s.find("[data-field=preset]", timeout=30)
        self.assert_scrollbar_off_the_fields()
        self.s.execute("document.querySelector('[role=dialog] [data-scroll=fields]').scrollTop = 100")
        self.shots.page(self.s, "settings-scrollbar")
        self.keys("Escape")


class ArabicKeyboardPlayer(KeyboardWorld):
    """The same keys in Arabic, right to left: the dialogs wrap, Enter twice installs, and the
    scrollbar, on the left there, keeps its room on every page and off the fields."""

    LOCALE = "ar"
    NAME = "keyboard-arabic"

    def test_1_install_by_keys(self):
        self.page.wait_state("install")
        self.shots.page(self.s, "main")
        self.focus_by_keys("[data-test=main-button]")
        self.enter_twice()
        self.page.wait_state("ready", timeout=90)
        self.wait_focus("the main button after the install", self.main_button_focused)
        self.shots.page(self.s, "installed-focus-kept")

    def test_2_settings_by_keys(self):
        self.s.find("[data-game=orvalde]", timeout=30).click()
        self.s.find("[data-game=orvalde][aria-selected=true]", timeout=30)
        self.focus_by_keys(self.gear())
        self.keys("Return")
        self.page.wait_text(self.t("settings.tabLauncher"))
        self.s.wait_for("return document.querySelector('[role=dialog]')?.contains(document.activeElement)",
                        timeout=30, what="the dialog to take the focus")
        self.assert_every_page_in_line()
        self.page.press(self.t("settings.tabGraphics"), "[role=tab]")
        self.s.find("[data-field=preset]", timeout=30)
        self.wraps_both_ways("settings dialog")
        self.assert_scrollbar_off_the_fields()
        self.s.execute("document.querySelector('[role=dialog] [data-scroll=fields]').scrollTop = 100")
        self.shots.page(self.s, "settings-scrollbar")
        self.keys("Escape")


if __name__ == "__main__":
    unittest.main()
