"""The launcher's page as the end-to-end tests see it: its texts in every language (read from the
page's own translation files) and the few things a user looks at and presses."""

import json
import os
import re

from harness import SOURCE_DIR
from webdriver import wait_until

LOCALES = os.path.join(SOURCE_DIR, "web", "page", "src", "locales")


class Texts:
    """The interface texts of one language: texts("game.ready", v="1.0.0")."""

    def __init__(self, locale):
        with open(os.path.join(LOCALES, f"{locale}.json"), encoding="utf-8") as f:
            self.tree = json.load(f)

    def __call__(self, key, **params):
        node = self.tree
        for part in key.split("."):
            node = node[part]
        # Literal characters escaped in the translation files' form: {'@'} is "@".
        text = re.sub(r"\{'([^']*)'\}", r"\1", node)
        for name, value in params.items():
            text = text.replace("{" + name + "}", str(value))
        return text


class Page:
    """The main page and its dialogs in a WebDriver session."""

    def __init__(self, session, texts, timeout=60):
        self.s = session
        self.t = texts
        self.timeout = timeout

    def text(self):
        return self.s.execute("return document.body.innerText")

    def wait_text(self, text, timeout=None):
        """Waits until the page shows `text` somewhere."""
        return self.s.wait_for("return document.body.innerText.includes(arguments[0])", text,
                               timeout=timeout or self.timeout, what=f"the text {text!r}")

    def press(self, text, css="button, [role=menuitem], [role=tab], [role=option]"):
        """Presses the visible control whose text contains `text`."""
        self.s.find_text(css, text, timeout=self.timeout).click()

    def state(self):
        """The main button's state ("install", "working", "ready", …), None before it exists."""
        return self.s.execute(
            "const b = document.querySelector('[data-test=main-button]'); return b && b.dataset.state")

    def wait_state(self, state, timeout=None):
        try:
            wait_until(lambda: self.state() == state, timeout or self.timeout, f"the main button in state {state!r}")
        except TimeoutError as e:
            raise TimeoutError(f"{e}; it is {self.state()!r}, the status line reads {self.status_line()!r}") from None

    def main_button(self):
        return self.s.find("[data-test=main-button]", timeout=self.timeout)

    def status_line(self):
        return self.s.execute(
            "const e = document.querySelector('[data-test=status-line]'); return e ? e.textContent.trim() : ''")

    def more(self, entry):
        """Selects an entry of the More menu."""
        self.s.find("[data-test=more]", timeout=self.timeout).click()
        self.press(entry, "[role=menuitem]")
