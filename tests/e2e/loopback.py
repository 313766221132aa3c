"""The launcher's outside world on 127.0.0.1, for the end-to-end tests, the start-up benchmark and
`make demo`: a CA with a certificate for 127.0.0.1, HTTPS origins serving feeds and news
(tests/servers/news_server.py), sample game folders, news and signed feeds (make-feed), and a user
of its own (home, XDG and runtime folders)."""

import json
import os
import random
import signal
import subprocess
import sys
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVERS = os.path.join(SOURCE_DIR, "tests", "servers")


def run(argv, **kw):
    """Runs a program to its end; raises with its error output when it fails."""
    kw.setdefault("timeout", 300)
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({r.returncode}): {r.stderr.strip() or r.stdout.strip()}")
    return r.stdout


def stop_process(p, timeout=10):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout)


def process_tree(root):
    """`root` and every process below it, as /proc lists them now."""
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return pids


def _started_at(pid):
    """The start time of a live process (so a reused pid is not taken for it), None when gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] == "Z" else fields[19]


def end_processes(pids, timeout=10):
    """Waits for the processes `pids` to end, then kills those still there."""
    alive = {pid: at for pid in pids if (at := _started_at(pid)) is not None}
    end = time.monotonic() + timeout
    while alive and time.monotonic() < end:
        alive = {pid: at for pid, at in alive.items() if _started_at(pid) == at}
        time.sleep(0.05)
    for pid, at in alive.items():
        if _started_at(pid) == at:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


class TestCA:
    """A CA and a certificate for 127.0.0.1 signed by it, made in `folder` unless already there
    (news_server.py's own). Core downloads (OpenSSL) trust `ca` through SSL_CERT_FILE; the web
    view's GnuTLS reads only the system's roots, so the test builds are given the server
    certificate `cert` itself (QX_TEST_WEBVIEW_CERT)."""

    def __init__(self, folder):
        self.cert, self.key = news_server().gen_cert(folder)
        self.ca = os.path.join(folder, "ca.pem")

    def env(self):
        return {"SSL_CERT_FILE": self.ca, "QX_TEST_WEBVIEW_CERT": self.cert}


class Server:
    """One HTTPS origin on 127.0.0.1 (tests/servers/news_server.py): /api/news answers from the
    root's LL.json files, every other path is a static file of `root` (feeds under
    downloads/<slug>/). Every request is logged ("METHOD PATH" lines). `allow_origins` replaces
    the page's origin as the one CORS admits."""

    def __init__(self, root, folder, ca, name, port=0, allow_origins=()):
        os.makedirs(folder, exist_ok=True)
        self.root = root
        self.log = os.path.join(folder, f"{name}.log")
        self.control = os.path.join(folder, f"{name}.control.json")
        open(self.log, "w").close()
        err = os.path.join(folder, f"{name}.err")
        argv = [sys.executable, os.path.join(SERVERS, "news_server.py"), "--root", root, "--log", self.log,
                "--control", self.control, "--cert", ca.cert, "--key", ca.key, "--port", str(port)]
        for origin in allow_origins:
            argv += ["--allow-origin", origin]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=open(err, "wb"), text=True)
        line = self.process.stdout.readline().strip()
        if not line.isdigit():
            stop_process(self.process)
            with open(err) as f:
                raise RuntimeError(f"the {name} server did not start: {f.read().strip()[-500:]}")
        self.port = int(line)
        self.origin = f"https://127.0.0.1:{self.port}"

    def requests(self):
        with open(self.log) as f:
            return [line.rstrip("\n") for line in f if line.strip()]

    def set_faults(self, faults):
        """Scripted faults, as feed_server.py reads them: {PATH: RULE}."""
        with open(self.control + ".tmp", "w") as f:
            json.dump({"faults": faults}, f)
        os.replace(self.control + ".tmp", self.control)

    def stop(self):
        stop_process(self.process)


def news_server():
    sys.path.insert(0, SERVERS)
    import news_server as module
    return module


def write_sample_news(root, name):
    """News of the game `name` in every language of the page, as LL.json files with their
    pictures under media/news/, for a server's root."""
    news = news_server()
    for locale in news.SAMPLE_TEXTS:
        with open(os.path.join(root, f"{locale}.json"), "w", encoding="utf-8") as f:
            json.dump({"news": news.sample_news(name, locale)}, f, ensure_ascii=False)
    os.makedirs(os.path.join(root, "media", "news"), exist_ok=True)
    for n in range(1, len(news.SAMPLE_COLOURS) + 1):
        with open(os.path.join(root, "media", "news", f"{n}.svg"), "wb") as f:
            f.write(news.sample_picture(n))


def make_feed(make_feed_bin, key, src, feed, version, exe, built="2026-12-01T10:00:00Z"):
    run([make_feed_bin, "--key", key, "--version", version, "--built", built, "--exe", exe, src, feed])


def write_game(folder, files, exe, script):
    """A game folder: `files` maps relative paths to sizes in bytes (pseudo-random content, the
    same for the same path) and `exe` is a shell script with the body `script`."""
    for rel, size in files.items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(random.Random(rel).randbytes(size))
    path = os.path.join(folder, exe)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script.rstrip("\n") + "\n")
    os.chmod(path, 0o755)


class Home:
    """A user of its own: home, XDG folders and a runtime folder (mode 0700)."""

    def __init__(self, folder):
        self.home = os.path.join(folder, "home")
        self.runtime = os.path.join(folder, "run")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.config = os.path.join(self.home, ".config")
        self.data = os.path.join(self.home, ".local", "share")
        self.cache = os.path.join(self.home, ".cache")

    def env(self):
        return {"HOME": self.home, "XDG_RUNTIME_DIR": self.runtime, "XDG_CONFIG_HOME": self.config,
                "XDG_DATA_HOME": self.data, "XDG_CACHE_HOME": self.cache}

    @property
    def settings_file(self):
        return os.path.join(self.config, "com.tarvessin.launcher", "settings.json")

    def game_settings_dir(self, name):
        """The engine's user-data folder of a game (where its "settings.cfg" lives)."""
        return os.path.join(self.data, "godot", "app_userdata", name)
