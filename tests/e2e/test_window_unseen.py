"""The launcher's window unseen, in the real window: minimised through its title bar, the web view
reports the page hidden; covered entirely by another window, the shell tells the page. Either way
the backdrop's slideshow stands still until the window is seen again."""

import json
import os
import shutil
import subprocess
import unittest

from harness import Home, Launcher, Shots, XSession, stop_process, temp_folder, wait_until
from page import Texts

SEEN = """const b = document.querySelector('.backdrop');
          return [document.visibilityState, b ? b.dataset.turning : null];"""


class WindowUnseen(unittest.TestCase):
    def setUp(self):
        self.folder = temp_folder("unseen")
        self.x = XSession(self.folder)
        home = Home(self.folder)
        os.makedirs(os.path.dirname(home.settings_file))
        with open(home.settings_file, "w") as f:
            json.dump({"installDir": None, "installDirs": {}, "game": "glimmerdale", "hideOnPlay": True,
                       "locale": "en", "region": "direct"}, f)
        self.launcher = Launcher(self.x, home, self.folder)
        self.s = self.launcher.session

    def tearDown(self):
        self.launcher.close()
        self.x.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def wait_seen(self, visibility, turning, what):
        wait_until(lambda: self.s.execute(SEEN) == [visibility, turning], 20, what)

    def test_slideshow_stands_still_while_minimised_or_covered(self):
        shots = Shots("window-unseen")
        self.wait_seen("visible", "true", "the slideshow turning")
        window = self.launcher.window()

        # Pressed from the page's side: a WebDriver click waits for a frame the hidden page never paints.
        self.s.find(f"button[aria-label='{Texts('en')('window.minimize')}']", timeout=20)
        self.s.execute("document.querySelector(`button[aria-label='${arguments[0]}']`).click()",
                       Texts("en")("window.minimize"))
        self.wait_seen("hidden", "false", "the page hidden while minimised")
        self.x.tool("xdotool", "windowactivate", "--sync", window, check=True)
        self.wait_seen("visible", "true", "the slideshow turning again")

        # Another window over the whole screen: the web view still calls its page visible.
        cover = subprocess.Popen(["xmessage", "-geometry", "1600x1000+0+0", "covering the launcher"],
                                 env=self.x.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            self.wait_seen("visible", "false", "the slideshow stopped under the other window")
            shots.screen(self.x, "covered")
        finally:
            stop_process(cover)
        self.wait_seen("visible", "true", "the slideshow turning once uncovered")
        shots.page(self.s, "seen-again")


if __name__ == "__main__":
    unittest.main()
