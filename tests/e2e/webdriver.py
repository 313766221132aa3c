"""A small W3C WebDriver client (standard library only) for WebKitWebDriver and the launcher's test
build, tarvessin-launcher-automation.

    driver = Driver(env=..., log=path)        # starts /usr/bin/WebKitWebDriver on a free port
    session = driver.start(binary)            # the driver starts the program with `env`
    session.find("button").click()
    session.execute("return document.title")
    session.screenshot(path)
    session.quit(); driver.stop()

Every request has a client time-out: a session request to a program that does not allow automation
never gets an answer from the driver.
"""

import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
DRIVER = "/usr/bin/WebKitWebDriver"


PAINT_TICK_ON = """
const tick = document.createElement("div");
tick.id = "__paint-tick";
tick.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647";
tick.animate([{opacity: 0.01}, {opacity: 0.02}], {duration: 100, iterations: Infinity, direction: "alternate"});
document.documentElement.appendChild(tick);
"""
PAINT_TICK_OFF = 'document.getElementById("__paint-tick")?.remove();'


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{error}: {message} (HTTP {status})")
        self.status = status
        self.error = error
        self.message = message


def wait_until(predicate, timeout=20.0, what="the condition", interval=0.05):
    """Polls `predicate` until it gives a true value and returns that value; raises TimeoutError
    naming `what` when `timeout` seconds pass first."""
    end = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except WebDriverError as e:
            last_error = e
        if time.monotonic() > end:
            detail = f" (last error: {last_error})" if last_error else ""
            raise TimeoutError(f"timed out after {timeout:g} s waiting for {what}{detail}")
        time.sleep(interval)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """The WebKitWebDriver process. The program it starts inherits `env`."""

    def __init__(self, env, log, start_timeout=20.0):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self._log = open(log, "ab")
        self.process = subprocess.Popen([DRIVER, f"--port={self.port}", "--host=127.0.0.1"], env=env,
                                        stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)
        try:
            wait_until(self._ready, start_timeout, "WebKitWebDriver to listen")
        except BaseException:
            self.stop()
            raise

    def _ready(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"WebKitWebDriver exited with {self.process.returncode}")
        try:
            return request(self.url + "/status", "GET", timeout=2)["ready"]
        except (OSError, WebDriverError):
            return False

    def start(self, binary, args=(), timeout=60.0):
        """A new session on `binary`, started by the driver; the program's first view is the
        session's window."""
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = request(self.url + "/session", "POST", caps, timeout=timeout)
        return Session(self, value["sessionId"], value.get("capabilities", {}))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self._log.close()


def request(url, method, body=None, timeout=30.0):
    data = json.dumps(body, default=lambda o: o.to_json()).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            payload = json.loads(r.read() or b"{}")
    except urllib.error.HTTPError as e:
        try:
            value = json.loads(e.read()).get("value", {})
        except ValueError:
            value = {}
        raise WebDriverError(e.code, value.get("error", "unknown error"), value.get("message", "")) from None
    return payload.get("value")


class Session:
    def __init__(self, driver, session_id, capabilities):
        self.driver = driver
        self.id = session_id
        self.capabilities = capabilities
        self.base = f"{driver.url}/session/{session_id}"

    def call(self, method, path, body=None, timeout=30.0):
        return request(self.base + path, method, body, timeout)

    def quit(self):
        try:
            self.call("DELETE", "", timeout=15)
        except (OSError, WebDriverError):
            pass

    # ---- script ----------------------------------------------------------------------------

    def execute(self, script, *args, timeout=30.0):
        """Runs `script` as a function body in the page; its return value comes back as JSON."""
        return self._unwrap(self.call("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout))

    def execute_async(self, script, *args, timeout=30.0):
        """Runs `script` with a callback as its last argument; the value passed to it comes back."""
        self.call("POST", "/timeouts", {"script": int(timeout * 1000)})
        body = {"script": script, "args": list(args)}
        return self._unwrap(self.call("POST", "/execute/async", body, timeout + 5))

    def _unwrap(self, value):
        if isinstance(value, dict) and ELEMENT_KEY in value:
            return Element(self, value[ELEMENT_KEY])
        if isinstance(value, list):
            return [self._unwrap(v) for v in value]
        return value

    def wait_for(self, script, *args, timeout=20.0, what=None):
        """Polls `script` in the page until it returns a true value; gives that value."""
        return wait_until(lambda: self.execute(script, *args), timeout, what or script)

    # ---- elements --------------------------------------------------------------------------

    def find(self, css, timeout=0.0):
        """The first element matching `css`; waits up to `timeout` seconds for one."""
        def attempt():
            try:
                v = self.call("POST", "/element", {"using": "css selector", "value": css})
            except WebDriverError as e:
                if e.error == "no such element":
                    return None
                raise
            return Element(self, v[ELEMENT_KEY])
        found = attempt() if timeout <= 0 else wait_until(attempt, timeout, f"an element {css!r}")
        if not found:
            raise WebDriverError(404, "no such element", css)
        return found

    def find_all(self, css):
        values = self.call("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self, v[ELEMENT_KEY]) for v in values]

    def find_text(self, css, text, timeout=20.0):
        """The first visible element matching `css` whose trimmed text contains `text`."""
        script = """
            const [css, text] = arguments;
            for (const e of document.querySelectorAll(css)) {
              const r = e.getBoundingClientRect();
              if (r.width > 0 && r.height > 0 && e.textContent.trim().includes(text)) return e;
            }
            return null;"""
        return wait_until(lambda: self.execute(script, css, text), timeout, f"{css!r} with text {text!r}")

    # ---- window and pictures ---------------------------------------------------------------

    def screenshot(self, path):
        """The page as the view shows it, after two animation frames, so that the last change is
        painted."""
        # A view that is not drawn at the moment (hidden, under a dialog) runs no frames: then after 1 s.
        self.execute_async("const done = arguments[0]; setTimeout(() => done(false), 1000);"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));", timeout=10)
        # The driver's picture waits for the view's next painted frame, and a page with nothing
        # moving paints none: a pixel that keeps changing, invisible, while the picture is taken.
        self.execute(PAINT_TICK_ON)
        try:
            png = base64.b64decode(self.call("GET", "/screenshot", timeout=30))
        finally:
            self.execute(PAINT_TICK_OFF)
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)
        return path

    def url(self):
        return self.call("GET", "/url")

    def window_rect(self):
        return self.call("GET", "/window/rect")

    def windows(self):
        return self.call("GET", "/window/handles")


class Element:
    def __init__(self, session, element_id):
        self.session = session
        self.id = element_id

    def _call(self, method, path, body=None):
        return self.session.call(method, f"/element/{self.id}{path}", body)

    def click(self):
        self._call("POST", "/click", {})
        return self

    def send_keys(self, text):
        self._call("POST", "/value", {"text": text})
        return self

    @property
    def text(self):
        return self._call("GET", "/text")

    def attribute(self, name):
        return self._call("GET", f"/attribute/{name}")

    def property(self, name):
        return self._call("GET", f"/property/{name}")

    def enabled(self):
        return self._call("GET", "/enabled")

    def rect(self):
        return self._call("GET", "/rect")

    def to_json(self):
        return {ELEMENT_KEY: self.id}
