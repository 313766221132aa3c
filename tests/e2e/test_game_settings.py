"""The games' settings in the launcher's real window: the real page in WebKitGTK and the real core,
for a user whose games have written their own settings files. Changing the first game's graphics
and one option on each of the second game's pages rewrites only the launcher's keys: the bytes of
"settings.cfg" and "override.cfg" are checked whole, the games' comments and foreign lines kept."""

import json
import os
import shutil
import unittest

from harness import Home, Launcher, Shots, XSession, temp_folder, wait_until
from page import Page, Texts

GLIMMERDALE = "tarvezzin"
VENNMARCH = "tarvessin-vennmarch"

FILES = {
    (GLIMMERDALE, "settings.cfg"):
        "; Glimmerdale settings, written by the game\n[screen]\nmode=2\nresolution=\"1920x1080\"\n\n"
        "[audio]\nmaster=0.8\n",
    (VENNMARCH, "settings.cfg"):
        "; Vennmarch settings\n[display]\nfull=true\ngamma_hint=3\n\n[game]\nlang=\"en\"\nguild_tag=\"ABC\"\n",
    (VENNMARCH, "override.cfg"): "; engine overrides\n[application]\nrun/max_fps=75\n",
}


class GameSettings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = temp_folder("game-settings")
        cls.x = XSession(cls.folder)
        cls.home = Home(cls.folder)
        os.makedirs(os.path.dirname(cls.home.settings_file))
        with open(cls.home.settings_file, "w") as f:
            json.dump({"game": "glimmerdale", "locale": "en"}, f)
        for (game, name), text in FILES.items():
            os.makedirs(cls.home.game_settings_dir(game), exist_ok=True)
            with open(os.path.join(cls.home.game_settings_dir(game), name), "w") as f:
                f.write(text)
        # No feed answers: the games' statuses fail at once and play no part here.
        nowhere = "https://127.0.0.1:9"
        cls.launcher = Launcher(cls.x, cls.home, cls.folder,
                                env={"QX_TEST_SITE_ORIGIN": nowhere, "QX_TEST_MIRROR_ORIGIN": nowhere})
        cls.s = cls.launcher.session
        cls.t = Texts("en")
        cls.page = Page(cls.s, cls.t)
        cls.shots = Shots("game-settings")

    @classmethod
    def tearDownClass(cls):
        cls.launcher.close()
        cls.x.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def read(self, game, name):
        path = os.path.join(self.home.game_settings_dir(game), name)
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return f.read()

    def wait_file(self, game, name, part):
        wait_until(lambda: part in (self.read(game, name) or ""), 30, f"{part!r} in {game}/{name}")

    def open_settings(self, tab):
        self.s.find(f"header button[aria-label={json.dumps(self.t('settings.title'))}]", timeout=60).click()
        self.page.wait_text(self.t("settings.tabLauncher"))
        self.page.press(self.t(tab), "[role=tab]")

    def choose(self, field, label):
        self.s.find(f"[data-field={field}]", timeout=30).click()
        self.page.press(label, "[role=option]")

    def close_settings(self):
        self.s.find("[data-slot=content] [data-slot=close]", timeout=10).click()
        self.s.wait_for("return !document.querySelector('[data-slot=overlay]')", timeout=30,
                        what="the settings dialog to close")

    def test_1_first_game_graphics(self):
        t = self.t
        self.page.main_button()
        self.open_settings("settings.tabGraphics")
        # The game's own display mode, read by the core from its file.
        self.s.wait_for("return document.querySelector('[data-field=mode]').innerText.trim() === arguments[0]",
                        t("graphics.modes.2"), timeout=30, what="the stored display mode")
        self.shots.page(self.s, "graphics-as-stored")
        # A Linux build of the game has no Direct3D: the old cards' choice is OpenGL.
        self.choose("driver", t("graphics.driverOld"))
        self.wait_file(GLIMMERDALE, "settings.cfg", 'driver="opengl3"')
        self.assertEqual(
            self.read(GLIMMERDALE, "settings.cfg"),
            "; Glimmerdale settings, written by the game\n[screen]\nmode=2\nresolution=\"1920x1080\"\nedition=1\n"
            "vsync=true\nmax_fps=0\nrender_scale=1.0\nmsaa=2\nfxaa=false\nshadows=3\nfar=1000.0\neffects=3\ncel=0\n"
            "driver=\"opengl3\"\nrender_thread=true\n\n[audio]\nmaster=0.8\n")
        self.assertEqual(
            self.read(GLIMMERDALE, "override.cfg"),
            "[rendering]\n\nrenderer/rendering_method=\"gl_compatibility\"\n"
            "driver/threads/thread_model=1\ndriver/threads/thread_model.template=1\n")
        self.page.wait_text(t("graphics.driverOldHelp"))
        self.shots.page(self.s, "graphics-opengl")
        self.close_settings()

    def test_2_second_game_pages(self):
        t = self.t
        self.s.find("[data-game=orvalde]", timeout=30).click()
        self.open_settings("settings.tabGraphics")
        self.s.wait_for("return document.querySelector('[data-field=full]').innerText.trim() === arguments[0]",
                        t("orvalde.fullscreen"), timeout=30, what="the stored screen")
        self.choose("driver", "OpenGL")
        self.wait_file(VENNMARCH, "settings.cfg", 'driver="opengl3"')
        self.shots.page(self.s, "vennmarch-graphics")

        self.page.press(t("settings.tabSound"), "[role=tab]")
        self.s.find("[data-field=invertY]", timeout=30).click()
        self.wait_file(VENNMARCH, "settings.cfg", "invert_y=true")
        self.shots.page(self.s, "vennmarch-sound")

        self.page.press(t("settings.tabPlay"), "[role=tab]")
        self.s.find("[data-field=askWhisper]", timeout=30).click()
        self.wait_file(VENNMARCH, "settings.cfg", "ask_whisper=false")
        self.shots.page(self.s, "vennmarch-play")

        self.assertEqual(
            self.read(VENNMARCH, "settings.cfg"),
            "; Vennmarch settings\n[display]\nfull=true\ngamma_hint=3\ndriver=\"opengl3\"\n\n[game]\nlang=\"en\"\n"
            "guild_tag=\"ABC\"\nask_whisper=false\n\n[controls]\n\ninvert_y=true\n")
        self.assertEqual(
            self.read(VENNMARCH, "override.cfg"),
            "; engine overrides\n[application]\nrun/max_fps=75\n\n[rendering]\n\n"
            "renderer/rendering_method=\"gl_compatibility\"\ndriver/threads/thread_model=1\n"
            "driver/threads/thread_model.template=1\n")
        self.close_settings()


if __name__ == "__main__":
    unittest.main()
