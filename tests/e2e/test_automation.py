"""The test build's automation itself, on the development page: a WebDriver session drives the
window "main" and its bridge, native dialogs are answered with real X input, and the shipped
launcher never lets a session in."""

import json
import os
import shutil
import unittest

import harness
from harness import Home, Launcher, Shots, XSession, temp_folder, wait_until
from webdriver import Driver

LOG = "return document.getElementById('log').textContent"


class AutomationTest(unittest.TestCase):
    def setUp(self):
        self.folder = temp_folder("automation")
        self.x = XSession(self.folder)
        self.home = Home(self.folder)

    def tearDown(self):
        self.x.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def log_line(self, session, label):
        """The value of the development page's last log line "label: VALUE", once there is one."""
        def line():
            lines = [l for l in session.execute(LOG).splitlines() if l.startswith(label + ": ")]
            return lines[-1] if lines else None
        return json.loads(wait_until(line, 20, f"the log line {label!r}")[len(label) + 2:])

    def test_session_drives_the_main_window_and_its_dialogs(self):
        shots = Shots("automation")
        launcher = Launcher(self.x, self.home, self.folder, binary=harness.DEV_PAGE_LAUNCHER)
        try:
            s = launcher.session
            self.assertEqual(s.capabilities["browserName"], "tarvessin-launcher")
            self.assertEqual(s.url(), "tarvessin://localhost/index.html")
            self.assertEqual(s.find("#shell").text, "Running inside the launcher shell.")
            self.assertEqual(len(s.windows()), 1)

            # The bridge answers the page in the driven view: the test's own home folder.
            s.find("#settings").click()
            settings, defaults = self.log_line(s, "settings_get")
            self.assertIsNone(settings["locale"])
            self.assertEqual(defaults["glimmerdale"], os.path.join(self.home.data, "Tarvessin Glimmerdale"))
            shots.page(s, "settings")

            s.find("#ask").click()
            self.x.wait_dialog()
            shots.screen(self.x, "yes-no-box")
            self.x.answer("y")
            self.assertEqual(self.log_line(s, "answer"), "Yes")

            chosen = os.path.join(self.folder, "a folder with spaces")
            os.makedirs(chosen)
            s.find("#folder").click()
            self.x.wait_dialog()
            shots.screen(self.x, "folder-picker")
            self.x.choose_folder(chosen)
            self.assertEqual(self.log_line(s, "folder"), chosen)
            shots.page(s, "answered")
        finally:
            launcher.close()

    def test_shipped_launcher_refuses_a_session(self):
        env = {**self.x.env(), **self.home.env(), "NO_AT_BRIDGE": "1"}
        driver = Driver(env, os.path.join(self.folder, "webdriver.log"))
        try:
            # The program starts (its window shows) but never answers the session request.
            with self.assertRaises(OSError):
                driver.start(harness.SHIPPED_LAUNCHER, timeout=12)
            self.assertTrue(self.x.windows_named("Tarvessin"))
        finally:
            driver.stop()


if __name__ == "__main__":
    unittest.main()
