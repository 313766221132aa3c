"""The launcher end to end in its real window: the real page in WebKitGTK, the real core, real
processes, HTTPS feeds on 127.0.0.1. One user's journey, step by step in order (a step builds on
the ones before it): first run in German, install into a chosen folder with a cancel and a resume,
play a game that crashes, repair, update, uninstall. Each step saves screenshots under
<build>/e2e-shots/launcher/."""

import filecmp
import json
import os
import shutil
import unittest

import harness
from harness import Home, Launcher, Server, Shots, TestCA, XSession, make_feed, temp_folder, wait_until, write_game
from page import Page, Texts

MiB = 1 << 20
GAME = "Tarvessin Glimmerdale"
EXE = "Glimmerdale.x86_64"
BIG = "Glimmerdale.pck"
# The game's files: a big one of several chunks, smaller ones of one chunk each.
FILES = {BIG: 20 * MiB, "data/music.ogg": 3 * MiB, "data/readme.txt": 300}
# The game ends at once with exit code 1.
CRASH = "exit 1"
# One chunk of the first install comes slowly, so the install can be watched and cancelled.
SLOW = {"trickle": {"bytes": 16384, "interval": 0.05}}


def manifest(feed):
    with open(os.path.join(feed, "manifest.json")) as f:
        return json.load(f)


def chunk_path(hash_):
    return f"/downloads/game/chunks/{hash_[:2]}/{hash_}.zst"


def chunk_gets(lines):
    return [line.split(" ", 1)[1] for line in lines if line.startswith("GET ") and "/chunks/" in line]


class LauncherJourney(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = temp_folder("journey")
        cls.x = XSession(cls.folder)
        cls.ca = TestCA(os.path.join(cls.folder, "ca"))
        cls.www = os.path.join(cls.folder, "www")
        cls.src = os.path.join(cls.folder, "src-1.0.0")
        write_game(cls.src, FILES, EXE, CRASH)
        cls.feed = os.path.join(cls.www, "downloads", "game")
        make_feed(harness.MAKE_FEED, harness.TEST_KEY, cls.src, cls.feed, "1.0.0", EXE)
        cls.server = Server(cls.www, os.path.join(cls.folder, "logs"), cls.ca, "site")
        cls.home = Home(cls.folder)
        cls.env = {"QX_TEST_SITE_ORIGIN": cls.server.origin, "QX_TEST_MIRROR_ORIGIN": cls.server.origin}
        cls.t = Texts("de")
        cls.shots = Shots("launcher")
        cls.games = os.path.join(cls.folder, "Spiele")  # the folder the user picks
        os.makedirs(cls.games)
        cls.dir = os.path.join(cls.games, GAME)
        cls.launcher = None
        cls.start()

    @classmethod
    def start(cls):
        if cls.launcher:
            cls.launcher.close()
        cls.launcher = Launcher(cls.x, cls.home, cls.folder, ca=cls.ca, env=cls.env)
        cls.s = cls.launcher.session
        cls.page = Page(cls.s, cls.t)

    @classmethod
    def tearDownClass(cls):
        if cls.launcher:
            cls.launcher.close()
        cls.server.stop()
        cls.x.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def shot(self, name):
        self.shots.page(self.s, name)

    def assert_installed(self, src):
        """Every file of the game folder `src` is in the install folder, byte for byte."""
        for rel in list(FILES) + [EXE]:
            self.assertTrue(filecmp.cmp(os.path.join(src, rel), os.path.join(self.dir, rel), shallow=False), rel)

    def mark(self):
        return len(self.server.requests())

    def since(self, mark):
        return self.server.requests()[mark:]

    # ---- steps -------------------------------------------------------------------------------

    def test_01_first_run_language_then_main_page(self):
        t, page = self.t, self.page
        page.wait_text(Texts("en")("welcome.title"))
        self.shot("language-choice")
        self.s.find("[data-locale=de]", timeout=30).click()
        page.wait_text(t("welcome.title"))
        self.shot("language-german")
        self.s.find("[data-testid=welcome-continue]").click()
        page.wait_state("install")
        self.assertEqual(self.s.execute("return document.documentElement.lang"), "de")
        self.assertIn(t("game.install"), self.page.main_button().text)
        self.assertTrue(page.status_line().startswith(t("game.needInstall").split("{")[0].strip()))
        with open(self.home.settings_file) as f:
            self.assertEqual(json.load(f)["locale"], "de")
        self.shot("main-page-german")

    def test_02_install_into_chosen_folder_cancel_resume(self):
        t, page = self.t, self.page
        chunks = [c for f in manifest(self.feed)["files"] for c in f["chunks"]]
        self.assertGreater(len(chunks), 4)
        slow = chunk_path(max(chunks, key=lambda c: c["packed"])["hash"])
        self.server.set_faults({slow: SLOW})

        page.main_button().click()
        page.wait_text(t("install.title"))
        self.shot("install-dialog")
        page.press(t("settings.browse"))
        self.x.wait_dialog()
        self.shots.screen(self.x, "folder-picker")
        self.x.choose_folder(self.games)
        self.s.wait_for("const e = document.querySelector('[data-test=install-dir]');"
                        "const i = e && (e.matches('input') ? e : e.querySelector('input'));"
                        "return i && i.value === arguments[0]", self.dir, what="the chosen folder in the dialog")
        self.shot("install-dialog-folder-chosen")
        first = self.mark()
        self.s.find("[data-test=install-start]").click()

        # Progress moves while the slow chunk comes in.
        seen, lines = set(), []
        def moving():
            line = page.status_line()
            lines.append(line)
            if line.startswith(t("phase.download")) and "/" in line:
                seen.add(line)
            return len(seen) >= 3
        try:
            wait_until(moving, 60, "the download progress to move")
        except TimeoutError as e:
            raise AssertionError(f"{e}: the status line read {sorted(set(lines))}") from None
        self.shot("install-progress")
        page.main_button().click()  # Cancel
        page.wait_text(t("errors.cancelled"))
        page.wait_state("install")
        self.shot("install-cancelled")
        attempt1 = chunk_gets(self.since(first))
        self.assertIn(slow, attempt1)

        # Resume: only what the first attempt did not finish comes again.
        self.server.set_faults({})
        second = self.mark()
        page.main_button().click()
        page.wait_text(t("install.title"))
        self.s.find("[data-test=install-start]").click()
        page.wait_state("ready", timeout=90)
        attempt2 = chunk_gets(self.since(second))
        self.assertIn(slow, attempt2)
        self.assertEqual([p for p in attempt2 if p in attempt1 and p != slow], [])
        self.assertEqual(set(attempt1) | set(attempt2), {chunk_path(c["hash"]) for f in manifest(self.feed)["files"]
                                                         for c in f["chunks"]})
        self.assertEqual(page.status_line(), t("game.ready", v="1.0.0"))
        self.shot("installed-ready")

        self.assert_installed(self.src)
        self.assertTrue(os.access(os.path.join(self.dir, EXE), os.X_OK))

    def test_03_play_crash_hint(self):
        t, page = self.t, self.page
        window = self.launcher.window()
        events = self.x.watch_map(window)
        page.main_button().click()  # Play
        page.wait_text(t("game.crashed"))
        page.wait_text(t("game.crashedHint", code="0x1"))
        wait_until(lambda: events.unmapped_then_mapped(), 20, "the window to hide and come back")
        self.assertTrue(self.launcher.main_visible())
        events.stop()
        self.shot("crash-hint")
        self.shots.screen(self.x, "crash-hint-screen")

    def test_04_repair_after_damaged_byte(self):
        t, page = self.t, self.page
        files = {f["path"]: f for f in manifest(self.feed)["files"]}
        offset = FILES[BIG] // 2
        with open(os.path.join(self.dir, BIG), "r+b") as f:
            f.seek(offset)
            b = f.read(1)
            f.seek(offset)
            f.write(bytes([b[0] ^ 0xFF]))
        self.assertFalse(filecmp.cmp(os.path.join(self.src, BIG), os.path.join(self.dir, BIG), shallow=False))
        # The one chunk that holds the damaged byte.
        pos, damaged = 0, None
        for c in files[BIG]["chunks"]:
            if pos <= offset < pos + c["size"]:
                damaged = chunk_path(c["hash"])
            pos += c["size"]

        mark = self.mark()
        page.more(t("game.repair"))
        page.wait_text(t("game.repaired"), timeout=90)
        page.wait_state("ready")
        self.shot("repaired")
        self.assertEqual(chunk_gets(self.since(mark)), [damaged])
        self.assert_installed(self.src)

    def test_05_update_fetches_only_changed_chunks(self):
        t = self.t
        old = manifest(self.feed)
        src = os.path.join(self.folder, "src-1.0.1")
        shutil.copytree(self.src, src)
        with open(os.path.join(src, BIG), "r+b") as f:
            f.seek(FILES[BIG] // 3)
            f.write(b"a changed stretch of the big file" * 4)
        staged = self.feed + ".new"
        make_feed(harness.MAKE_FEED, harness.TEST_KEY, src, staged, "1.0.1", EXE, built="2026-12-10T10:00:00Z")
        os.rename(self.feed, self.feed + ".old")
        os.rename(staged, self.feed)
        new = manifest(self.feed)
        before = {c["hash"] for f in old["files"] for c in f["chunks"]}
        changed = {chunk_path(c["hash"]) for f in new["files"] for c in f["chunks"] if c["hash"] not in before}
        self.assertTrue(0 < len(changed) <= 2)

        # The page learns of the new build at its next start.
        self.start()
        self.page.wait_state("update")
        offer = t("game.needUpdate", **{"from": "1.0.0", "to": "1.0.1"}).split("·")[0].strip()
        self.assertTrue(self.page.status_line().startswith(offer), self.page.status_line())
        self.shot("update-offered")
        mark = self.mark()
        self.page.main_button().click()
        self.page.wait_state("ready", timeout=90)
        self.assertEqual(self.page.status_line(), t("game.ready", v="1.0.1"))
        self.shot("updated")
        self.assertEqual(set(chunk_gets(self.since(mark))), changed)
        self.assert_installed(src)

    def test_06_graphics_setting_lands_in_settings_cfg(self):
        t, page = self.t, self.page
        cfg = os.path.join(self.home.game_settings_dir("tarvezzin"), "settings.cfg")
        self.s.find(f"[aria-label={json.dumps(t('settings.title'))}]", timeout=30).click()
        page.wait_text(t("settings.tabLauncher"))
        page.press(t("settings.tabGraphics"), "[role=tab]")
        self.s.find("[data-field=mode]", timeout=30).click()
        self.shot("settings-graphics")
        page.press(t("graphics.modes.0"), "[role=option]")
        wait_until(lambda: os.path.exists(cfg) and "mode=0" in open(cfg).read().replace(" ", ""), 30,
                   "the display mode in settings.cfg")
        with open(cfg) as f:
            text = f.read()
        self.assertIn("[screen]", text)
        self.shot("settings-graphics-windowed")
        self.s.find("body").send_keys("\ue00c")  # Escape closes the dialog
        self.s.wait_for("return !document.body.innerText.includes(arguments[0])", t("graphics.lead"), timeout=30,
                        what="the settings dialog to close")

    def test_07_uninstall_leaves_no_file(self):
        t, page = self.t, self.page
        page.more(t("game.uninstall"))
        self.x.wait_dialog()
        self.shots.screen(self.x, "uninstall-question")
        self.x.answer("y")
        page.wait_state("install")
        self.shot("uninstalled")
        left = [os.path.join(d, n) for d, _, names in os.walk(self.dir) for n in names] if os.path.exists(self.dir) else []
        self.assertEqual(left, [])
        self.assertTrue(os.path.isdir(self.games))


class RightToLeft(unittest.TestCase):
    def test_arabic_main_page_is_right_to_left(self):
        folder = temp_folder("rtl")
        x = XSession(folder)
        shots = Shots("arabic")
        try:
            launcher = Launcher(x, Home(folder), folder)
            try:
                s, t = launcher.session, Texts("ar")
                s.find("[data-locale=ar]", timeout=30).click()
                page = Page(s, t)
                page.wait_text(t("welcome.title"))
                shots.page(s, "language-arabic")
                s.find("[data-testid=welcome-continue]").click()
                s.find("nav [role=tablist]", timeout=30)
                layout = s.execute("""
                    const picker = document.querySelector('nav').getBoundingClientRect();
                    return {dir: document.documentElement.dir, lang: document.documentElement.lang,
                            pickerLeft: picker.left, pickerRight: picker.right, width: innerWidth};""")
                self.assertEqual(layout["dir"], "rtl")
                self.assertEqual(layout["lang"], "ar")
                # The game picker stands on the start side, which is the right.
                self.assertGreater(layout["pickerLeft"], layout["width"] / 2)
                self.assertEqual(round(layout["pickerRight"]), layout["width"])
                s.find("[data-test=main-button]", timeout=30)
                shots.page(s, "main-page-arabic")
            finally:
                launcher.close()
        finally:
            x.stop()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
