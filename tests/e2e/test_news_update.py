"""The news panel and the launcher's self-update in the real window: the real page in WebKitGTK
under the launcher's real content security policy, the real core, HTTPS on the loopback port where
the test build's page looks for the first game's site (the build fixes it). Step by step in order
(a step builds on the ones before it): news refused by CORS, news in two languages with a title
that holds markup, the cached news without a server, an update whose signature does not verify,
and an update that installs and ends the launcher. Screenshots under <build>/e2e-shots/news-update/."""

import json
import os
import re
import shlex
import shutil
import time
import unittest
import urllib.parse

import harness
from harness import Home, Launcher, Server, Shots, TestCA, XSession, run, temp_folder, wait_until
from loopback import news_server
from page import Page, Texts
from webdriver import WebDriverError

VERSION = "0.2.0"  # newer than the build's own
FEED_PATH = "/downloads/launcher/latest.json"
INSTALLER_PATH = "/downloads/launcher/tarvessin-launcher-0.2.0.run"
KiB = 1024
INSTALLER_SIZE = 512 * KiB
# The installer comes in over about three seconds, so its progress can be watched.
SLOW = {"trickle": {"bytes": 32 * KiB, "interval": 0.2}}
MARKUP_TITLE = '<b>Bold</b> & <img src="x" onerror="document.title=1"> stay text'
NEWS = {
    "en": [
        {"slug": "patch-2", "title": "Patch 2.0 brings the northern coast", "summary": "New quests and fixes.",
         "image": "/media/news/1.svg", "at": "2026-12-14T10:00:00Z"},
        {"slug": "markup", "title": MARKUP_TITLE, "date": "2026-12-11"},
    ],
    "de": [
        {"slug": "patch-2", "title": "Patch 2.0 bringt die Nordküste", "summary": "Neue Quests und Fehlerbehebungen.",
         "image": "/media/news/1.svg", "at": "2026-12-14T10:00:00Z"},
        {"slug": "wartung", "title": "Serverwartung am Dienstag", "date": "2026-12-11"},
    ],
}
ORVALDE_NEWS = [
    {"slug": "vennmarch-season", "title": "A new season opens in Vennmarch", "summary": "Ranked play returns.",
     "at": "2026-12-13T09:00:00Z"},
]
BANNER = "[data-test=self-update]"
# Every text the banner shows, kept in the page from the moment the script runs.
RECORD_BANNER = """
window.__bannerTexts = [];
const note = () => {
  const e = document.querySelector(arguments[0]);
  const text = e ? e.innerText.trim() : "";
  const seen = window.__bannerTexts;
  if (seen[seen.length - 1] !== text) seen.push(text);
};
note();
new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
"""
NEWS_TITLES = "return [...document.querySelectorAll('[data-test=news-item] p.font-semibold')].map(e => e.textContent.trim())"
NEWS_NOTE = "const e = document.querySelector('[data-test=news-note]'); return e ? e.textContent.trim() : null"


def port_of(origin):
    return urllib.parse.urlsplit(origin).port


def returning_user(folder):
    """A user who has chosen English before, so the launcher opens on the main page."""
    home = Home(folder)
    os.makedirs(os.path.dirname(home.settings_file))
    with open(home.settings_file, "w") as f:
        json.dump({"game": "glimmerdale", "locale": "en"}, f)
    return home


def wrapper_script(path, launcher, exit_file):
    """A program for the driver to start that runs the launcher as its child and writes down the
    launcher's exit code (the driver keeps it to itself)."""
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\n{shlex.quote(launcher)} \"$@\"\necho $? > {shlex.quote(exit_file)}\n")
    os.chmod(path, 0o755)


class NewsAndSelfUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origins = harness.page_origins()
        cls.folder = temp_folder("news-update")
        cls.x = XSession(cls.folder)
        cls.ca = TestCA(os.path.join(cls.folder, "ca"))
        cls.www = os.path.join(cls.folder, "www")
        for locale, items in NEWS.items():
            os.makedirs(cls.www, exist_ok=True)
            with open(os.path.join(cls.www, f"{locale}.json"), "w", encoding="utf-8") as f:
                json.dump({"news": items}, f, ensure_ascii=False)
        os.makedirs(os.path.join(cls.www, "media", "news"))
        with open(os.path.join(cls.www, "media", "news", "1.svg"), "wb") as f:
            f.write(news_server().sample_picture(1))
        cls.home = returning_user(cls.folder)
        cls.tmp = os.path.join(cls.folder, "tmp")
        os.makedirs(cls.tmp)
        cls.marker = os.path.join(cls.folder, "installer-args")
        # The launcher's policy admits the origins its page was built with.
        cls.env = {"QX_TEST_SITE_ORIGIN": cls.origins["site"], "QX_TEST_MIRROR_ORIGIN": cls.origins["mirror"],
                   "QX_TEST_ORVALDE_SITE_ORIGIN": cls.origins["orvaldeSite"],
                   "QX_TEST_ORVALDE_MIRROR_ORIGIN": cls.origins["orvaldeMirror"], "TMPDIR": cls.tmp}
        cls.shots = Shots("news-update")
        cls.server = None
        cls.launcher = None

    @classmethod
    def tearDownClass(cls):
        cls.stop_launcher()
        cls.stop_server()
        cls.x.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    # ---- the world ---------------------------------------------------------------------------

    @classmethod
    def serve(cls, allow_origins=()):
        cls.stop_server()
        port = port_of(cls.origins["site"])
        end = time.monotonic() + 15
        while True:
            try:
                cls.server = Server(cls.www, os.path.join(cls.folder, "logs"), cls.ca, "site", port=port,
                                    allow_origins=allow_origins)
                return
            except RuntimeError as e:
                # The build fixes the port: another run may still hold it for a moment.
                if "Address already in use" not in str(e) or time.monotonic() > end:
                    raise RuntimeError(f"{e}\n(port {port} is the build's; configure another block with "
                                       "-DLAUNCHER_AUTOMATION_PORT=...)") from None
                time.sleep(0.5)

    @classmethod
    def stop_server(cls):
        if cls.server:
            cls.server.stop()
            cls.server = None

    @classmethod
    def start(cls, home=None, binary=harness.LAUNCHER, locale="en"):
        cls.stop_launcher()
        cls.launcher = Launcher(cls.x, home or cls.home, cls.folder, ca=cls.ca, env=cls.env, binary=binary)
        cls.s = cls.launcher.session
        cls.t = Texts(locale)
        cls.page = Page(cls.s, cls.t)

    @classmethod
    def stop_launcher(cls):
        if cls.launcher:
            cls.launcher.close()
            cls.launcher = None

    def shot(self, name):
        # The view paints a new list and its pictures a moment after the page holds them.
        self.s.wait_for("return [...document.images].every(i => i.complete)", what="the pictures to load")
        time.sleep(0.5)
        self.shots.page(self.s, name)

    def news_requests(self):
        return [line for line in self.server.requests() if line.startswith("GET /api/news")]

    def wait_news(self, titles):
        try:
            wait_until(lambda: self.s.execute(NEWS_TITLES) == titles, 30, f"the news {titles}")
        except TimeoutError as e:
            raise AssertionError(f"{e}; the panel shows {self.s.execute(NEWS_TITLES)}, "
                                 f"note {self.s.execute(NEWS_NOTE)!r}") from None

    def wait_note(self, text):
        wait_until(lambda: self.s.execute(NEWS_NOTE) == text, 40, f"the news note {text!r}")

    def publish(self, installer, signed):
        """A release feed offering VERSION whose installer is `installer` and whose signature is
        the test updater key's over `signed`."""
        path = os.path.join(self.www, INSTALLER_PATH.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(installer)
        to_sign = os.path.join(self.folder, "to-sign")
        with open(to_sign, "wb") as f:
            f.write(signed)
        run(["minisign", "-S", "-s", harness.UPDATER_KEY, "-m", to_sign, "-x", to_sign + ".minisig",
             "-t", "timestamp:0\tfile:tarvessin-launcher-0.2.0.run"])
        with open(to_sign + ".minisig") as f:
            signature = f.read()
        feed = {"version": VERSION, "notes": "The northern coast", "pub_date": "2026-12-15T10:00:00Z",
                "platforms": {"linux-x86_64": {"url": self.origins["site"] + INSTALLER_PATH,
                                               "signature": signature}}}
        with open(os.path.join(self.www, FEED_PATH.lstrip("/")), "w") as f:
            json.dump(feed, f)

    def launcher_output(self):
        """The lines the launchers wrote (the driver keeps its program's output in its log)."""
        with open(os.path.join(self.folder, "webdriver.log"), encoding="utf-8", errors="replace") as f:
            return f.readlines()

    def installer(self):
        """A shell script that writes its arguments to the marker file, padded to INSTALLER_SIZE."""
        head = (f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {shlex.quote(self.marker)}\nexit 0\n# ").encode()
        return head + b"p" * (INSTALLER_SIZE - len(head) - 1) + b"\n"

    def install_button(self):
        return self.s.find_text(f"{BANNER} button", self.t("self.install"), timeout=30)

    def wait_banner(self):
        title = self.t("self.title", v=VERSION)
        self.s.wait_for("const e = document.querySelector(arguments[0]); return e && e.innerText.includes(arguments[1])",
                        BANNER, title, timeout=60, what=f"the banner {title!r}")

    # ---- steps -------------------------------------------------------------------------------

    def test_01_news_without_cors_header_fails(self):
        # A fresh user, so there is no cached list: the refused reply leaves the panel empty.
        self.serve(allow_origins=["https://elsewhere.example"])
        self.start(home=returning_user(os.path.join(self.folder, "no-cors")))
        self.wait_note(self.t("news.offline"))
        self.assertEqual(self.s.execute(NEWS_TITLES), [])
        # The request did pass the policy and reach the server: it was the reply that was refused.
        self.assertIn("GET /api/news?locale=en&limit=4", self.news_requests())
        self.shot("news-refused-without-cors")

    def test_02_news_in_the_chosen_language(self):
        self.serve()
        self.start()
        t, s = self.t, self.s
        self.wait_news([item["title"] for item in NEWS["en"]])
        self.assertEqual(self.news_requests(), ["GET /api/news?locale=en&limit=4"])
        # The markup of a title is shown as its text; no element of it reaches the page.
        self.assertEqual(s.execute("return document.querySelectorAll("
                                   "'[data-test=news-list] b, [data-test=news-list] img[src=x]').length"), 0)
        self.assertNotEqual(s.execute("return document.title"), "1")
        self.assertIsNone(s.execute(NEWS_NOTE))
        wait_until(lambda: "GET /media/news/1.svg" in self.server.requests(), 20, "the news picture")
        self.assertFalse(s.find_all(BANNER), "no release feed, so no banner")
        self.shot("news-english")

        s.find(f"[aria-label={json.dumps(t('settings.title'))}]", timeout=30).click()
        s.find("[data-field=language]", timeout=30).click()
        self.page.press("Deutsch", "[role=option]")
        self.wait_news([item["title"] for item in NEWS["de"]])
        self.assertEqual(self.news_requests()[-1], "GET /api/news?locale=de&limit=4")
        s.wait_for("return !document.querySelector('[role=listbox]')", what="the language list to close")
        s.find("body").send_keys("\ue00c")  # Escape closes the dialog
        s.wait_for("return !document.querySelector('[role=dialog]')", timeout=30, what="the settings dialog to close")
        self.assertEqual(self.s.execute(NEWS_TITLES), [item["title"] for item in NEWS["de"]])
        self.shot("news-german")

    def test_03_cached_news_without_server(self):
        self.stop_server()
        self.start(locale="de")
        self.wait_news([item["title"] for item in NEWS["de"]])
        self.wait_note(self.t("news.stale"))
        self.assertEqual(self.s.execute(NEWS_TITLES), [item["title"] for item in NEWS["de"]])
        self.shot("news-cached-stale")

    def test_03x_second_game_news(self):
        # The second game's site is an origin of its own, admitted by the policy as the first's is.
        www = os.path.join(self.folder, "www-orvalde")
        os.makedirs(www, exist_ok=True)
        with open(os.path.join(www, "en.json"), "w", encoding="utf-8") as f:
            json.dump({"news": ORVALDE_NEWS}, f)
        server = Server(www, os.path.join(self.folder, "logs-orvalde"), self.ca, "orvalde",
                        port=port_of(self.origins["orvaldeSite"]))
        try:
            self.start(home=returning_user(os.path.join(self.folder, "second-game")))
            self.s.find("[data-game=orvalde]", timeout=30).click()
            self.wait_news([item["title"] for item in ORVALDE_NEWS])
            self.assertIn("GET /api/news?locale=en&limit=4", server.requests())
            self.shot("news-second-game")
        finally:
            server.stop()

    def test_04_update_with_bad_signature_fails(self):
        installer = self.installer()
        # Signed bytes that are not the installer's.
        self.publish(installer, signed=installer.replace(b"exit 0", b"exit 1"))
        self.serve()
        self.start(locale="de")
        t, s = self.t, self.s
        self.wait_banner()
        self.shot("update-offered")
        self.install_button().click()
        self.page.wait_text(t("errors.generic"))
        # The toast's description is the core's own error text, as its standard-error line says.
        line = wait_until(lambda: [l for l in self.launcher_output() if "не скачался: " in l], 20,
                          "the core's line about the failed download")[-1]
        url, error = re.fullmatch(r".*установщик (\S+) не скачался: (.*)", line.strip()).groups()
        self.assertEqual(url, self.origins["site"] + INSTALLER_PATH)
        self.assertIn("signature verification failed", error)
        self.page.wait_text(error)
        wait_until(lambda: self.install_button().enabled(), 20, "the install button to be usable again")
        self.assertIn(t("self.title", v=VERSION), s.find(BANNER).text)
        self.assertIn(f"GET {INSTALLER_PATH}", self.server.requests())
        self.assertFalse(os.path.exists(self.marker), "the installer must not run")
        self.assertEqual(os.listdir(self.tmp), [], "the failed download must leave nothing behind")
        self.shot("update-bad-signature")

    def test_05_update_installs_and_ends_the_launcher(self):
        installer = self.installer()
        self.publish(installer, signed=installer)
        self.server.set_faults({INSTALLER_PATH: SLOW})
        exit_file = os.path.join(self.folder, "launcher.exit")
        wrapper = os.path.join(self.folder, "run-launcher")
        wrapper_script(wrapper, harness.LAUNCHER, exit_file)
        # A launcher that stays is ended with its driver in tearDownClass.
        self.start(binary=wrapper, locale="de")
        self.run_install(exit_file)

    def run_install(self, exit_file):
        t, s = self.t, self.s
        self.wait_banner()
        mark = len(self.server.requests())
        s.execute(RECORD_BANNER, BANNER)
        self.install_button().click()

        size = f"512 {t('units.kb')}"
        unit = re.escape(t("units.kb"))
        progress = re.compile(re.escape(t("self.progress", got="@", size=size)).replace("@", rf"(\d+) {unit}"))
        seen, shot = [], False
        while not os.path.exists(exit_file):
            try:
                seen = s.execute("return window.__bannerTexts", timeout=5) or seen
            except (OSError, WebDriverError):
                break  # the launcher is gone with its page
            if not shot and any(progress.search(text) for text in seen):
                shot = True
                try:
                    self.shots.page(s, "update-progress")
                except (OSError, WebDriverError):
                    break  # the download was done before the picture
        wait_until(lambda: os.path.exists(exit_file), 60, "the launcher to exit")
        with open(exit_file) as f:
            self.assertEqual(f.read().strip(), "0")

        figures = [int(m.group(1)) for text in seen for m in [progress.search(text)] if m]
        self.assertTrue(figures, f"no progress among the banner's texts {seen}")
        self.assertTrue(any(0 < n < 512 for n in figures), figures)
        self.assertEqual(figures, sorted(figures))
        self.assertIn(t("self.title", v=VERSION), seen[0])
        wait_until(lambda: os.path.exists(self.marker) and open(self.marker).read().endswith("\n"), 20,
                   "the installer to write its arguments")
        with open(self.marker) as f:
            self.assertEqual(f.read(), "--passive\n")
        # The process ended inside the install (a restart would have replaced it, not ended it), and
        # no window comes back.
        self.x.wait_window_gone("Tarvessin")
        self.assertEqual(self.server.requests()[mark:].count(f"GET {INSTALLER_PATH}"), 1)


if __name__ == "__main__":
    unittest.main()
