#!/usr/bin/env python3
"""Start-up of the launcher in its real window, beside the development page.

    bench/startup.py [--build build] [--rounds 5]

For the shipped page (tarvessin-launcher-automation) and, interleaved in the same run, the
development page (tarvessin-launcher-automation-devpage), each round starts the launcher under Xvfb
through WebKitWebDriver for a returning user (language chosen, the first game installed from an
HTTPS feed on 127.0.0.1) and measures:

- the time from starting the program to the main screen showing the current game's status (the
  development page has no status: its first screen, the bridge check line, stands in);
- the memory of the launcher and its web processes once idle: every page they use counted once
  (their private pages plus each shared page once, however many of them map it), which is what
  their summed PSS would be if nothing else ran, but does not shrink when another WebKit program
  maps the same libraries; their summed PSS and RSS beside it;
- the page's script and style bytes as embedded (Brotli), all of them and those the first screen
  loaded (the test build names every path it serves).

Needs a build configured with -DLAUNCHER_AUTOMATION=ON. Prints figures, never fails on them.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from harness import XSession  # noqa: E402
from loopback import Home, Server, TestCA, make_feed, process_tree, run, write_game  # noqa: E402
from webdriver import Driver  # noqa: E402

MiB = 1 << 20
GOAL_STATUS_S = 1.0
GOAL_MEMORY_MIB = 250
GOAL_FIRST_SCREEN_KIB = 300
IDLE_S = 5


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def load_texts(locale="en"):
    path = os.path.join(SOURCE_DIR, "web", "page", "src", "locales", f"{locale}.json")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


# What each variant's start-up waits for: a script run in the page until it returns true.
def status_probe():
    ready = load_texts()["game"]["ready"].split("{v}")[-1].strip()
    return f"return document.body.innerText.includes({json.dumps(ready)})"


DEV_PROBE = "const e = document.getElementById('shell'); return !!(e && e.textContent.startsWith('Running inside'))"


def page_bytes(program):
    sizes = {}
    for line in run([program]).splitlines():
        path, n = line.rsplit(" ", 1)
        sizes[path] = int(n)
    return sizes


def kind(path):
    ext = os.path.splitext(path)[1]
    return "script" if ext in (".js", ".mjs") else "style" if ext == ".css" else "other"


def memory(pids):
    """(pages used, PSS, RSS) in bytes over `pids`. Pages used counts each process's private pages
    and, for every mapped file or shared segment (by device, inode and offset), the most of its
    shared pages any of them holds, so a page the processes share with each other or with a
    program outside the group is counted once and in full."""
    private = pss = rss = 0
    shared = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps") as f:
                key = None
                for line in f:
                    head, _, rest = line.partition(" ")
                    if not head.endswith(":"):
                        fields = line.split()
                        key = (fields[3], fields[4], fields[2]) if fields[4] != "0" else None
                        continue
                    if head not in ("Pss:", "Rss:", "Private_Clean:", "Private_Dirty:", "Shared_Clean:",
                                    "Shared_Dirty:"):
                        continue
                    n = int(rest.split()[0]) * 1024
                    if head == "Pss:":
                        pss += n
                    elif head == "Rss:":
                        rss += n
                    elif head.startswith("Private") or key is None:
                        # an anonymous mapping shared after a fork is this group's alone
                        private += n
                    else:
                        shared[(pid, key)] = shared.get((pid, key), 0) + n
        except OSError:
            pass
    most = {}
    for (_, key), n in shared.items():
        most[key] = max(most.get(key, 0), n)
    return private + sum(most.values()), pss, rss


# Waits in the page for `probe`; gives the page's clock (epoch ms) when it first held and painted,
# and whether it already held at the first look (the figure is then an upper bound).
# The probe is part of the script's text: the page's policy forbids making code from a string.
WAIT_SCRIPT = """
const done = arguments[0];
const check = () => { PROBE };
const stamp = (already) => requestAnimationFrame(() => requestAnimationFrame(() =>
  done({at: performance.timeOrigin + performance.now(), origin: performance.timeOrigin, already})));
if (check()) { stamp(true); return; }
const obs = new MutationObserver(() => { if (check()) { obs.disconnect(); stamp(false); } });
obs.observe(document, {subtree: true, childList: true, characterData: true, attributes: true});
"""


class World:
    """A returning user: the first game installed from a feed on 127.0.0.1, English chosen."""

    def __init__(self, build, folder):
        self.build = build
        self.folder = folder
        self.ca = TestCA(os.path.join(folder, "ca"))
        www = os.path.join(folder, "www")
        src = os.path.join(folder, "game")
        write_game(src, {"Glimmerdale.pck": 24 * MiB, "data/music.ogg": 4 * MiB}, "Glimmerdale.x86_64", "exit 0")
        make_feed(os.path.join(build, "bin", "make-feed"), os.path.join(build, "test-keys", "manifest.seed"), src,
                  os.path.join(www, "downloads", "game"), "1.0.0", "Glimmerdale.x86_64")
        self.server = Server(www, os.path.join(folder, "logs"), self.ca, "site")
        self.env = {"QX_TEST_SITE_ORIGIN": self.server.origin, "QX_TEST_MIRROR_ORIGIN": self.server.origin,
                    "QX_LAUNCHER_FEED": self.server.origin + "/downloads/game/", **self.ca.env()}
        self.template = os.path.join(folder, "user")
        home = Home(self.template)
        os.makedirs(os.path.dirname(home.settings_file))
        with open(home.settings_file, "w") as f:
            json.dump({"installDir": None, "installDirs": {}, "game": "glimmerdale", "hideOnPlay": True,
                       "locale": "en", "region": "direct"}, f)
        run([os.path.join(build, "bin", "launcher-cmd-test"), "game_update", '{"game":"glimmerdale","repair":false}'],
            env={**os.environ, **home.env(), **self.env})

    def user(self, name):
        """A fresh copy of the user, so every start finds the same disk state."""
        target = os.path.join(self.folder, name)
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(self.template, target, symlinks=True)
        return Home(target)

    def stop(self):
        self.server.stop()


def one_start(x, world, program, probe, n):
    home = world.user(f"run-{n}")
    served_log = os.path.join(home.home, "served.log")
    env = {**x.env(), **home.env(), **world.env, "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1",
           "QX_TEST_SERVED_LOG": served_log}
    driver = Driver(env, os.path.join(world.folder, f"webdriver-{n}.log"))
    try:
        t0 = time.time()
        session = driver.start(program)
        seen = session.execute_async(WAIT_SCRIPT.replace("PROBE", probe), timeout=60)
        status_s = seen["at"] / 1000 - t0
        navigation_s = seen["origin"] / 1000 - t0
        kids = [int(p) for p in subprocess.run(["ps", "-o", "pid=", "--ppid", str(driver.process.pid)],
                                               capture_output=True, text=True).stdout.split()]
        with open(served_log) as f:
            served = [line.strip() for line in f if line.strip()]
        time.sleep(IDLE_S)
        by_process = {}
        group = [p for k in kids for p in process_tree(k)]
        used, _, _ = memory(group)
        for pid in group:
            try:
                with open(f"/proc/{pid}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            _, pss, rss = memory([pid])
            old = by_process.get(name, (0, 0))
            by_process[name] = (old[0] + pss, old[1] + rss)
        session.quit()
        return {"status_s": status_s, "navigation_s": navigation_s, "upper_bound": seen["already"], "used": used,
                "pss": sum(v[0] for v in by_process.values()), "rss": sum(v[1] for v in by_process.values()),
                "by_process": by_process, "served": served}
    finally:
        driver.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    p.add_argument("--rounds", type=int, default=5)
    a = p.parse_args()
    build = os.path.abspath(a.build)
    bins = os.path.join(build, "bin")
    variants = [
        ("page", os.path.join(bins, "tarvessin-launcher-automation"), status_probe(), os.path.join(bins, "page_bytes")),
        ("dev page", os.path.join(bins, "tarvessin-launcher-automation-devpage"), DEV_PROBE,
         os.path.join(bins, "page_bytes_devpage")),
    ]
    for _, program, _, sizes in variants:
        if not os.path.exists(program) or not os.path.exists(sizes):
            sys.exit(f"startup: {program} is missing; configure the build with -DLAUNCHER_AUTOMATION=ON")

    folder = tempfile.mkdtemp(prefix="tarvessin-bench-startup-")
    x = XSession(folder)
    world = World(build, folder)
    results = {name: [] for name, *_ in variants}
    try:
        for r in range(a.rounds):
            for name, program, probe, _ in variants:
                results[name].append(one_start(x, world, program, probe, f"{name.replace(' ', '-')}-{r}"))
    finally:
        world.stop()
        x.stop()
        shutil.rmtree(folder, ignore_errors=True)

    print(f"launcher start-up, {a.rounds} rounds each, interleaved (median; min-max); load {load()}")
    for name, _, _, sizes_program in variants:
        rs = results[name]
        times = [r["status_s"] for r in rs]
        pss = [r["pss"] / MiB for r in rs]
        rss = [r["rss"] / MiB for r in rs]
        sizes = page_bytes(sizes_program)
        embedded = sum(n for pth, n in sizes.items() if kind(pth) != "other")
        first = sorted(set(rs[-1]["served"]))
        first_code = sum(sizes.get(pth, 0) for pth in first if kind(pth) != "other")
        first_all = sum(sizes.get(pth, 0) for pth in first)
        bound = " (upper bound: shown before the first look)" if any(r["upper_bound"] for r in rs) else ""
        what = "status shown" if name == "page" else "first screen shown"
        print(f"  {name}:")
        print(f"    start to {what:<20} {statistics.median(times):6.3f} s  ({min(times):.3f}-{max(times):.3f})"
              f"   goal < {GOAL_STATUS_S:g} s{bound}")
        nav = [r["navigation_s"] for r in rs]
        print(f"      of which until the page's navigation starts {statistics.median(nav):.3f} s")
        used = [r["used"] / MiB for r in rs]
        print(f"    memory once idle           {statistics.median(used):6.1f} MiB ({min(used):.1f}-{max(used):.1f})"
              f"   goal < {GOAL_MEMORY_MIB} MiB   (each page once; summed PSS {statistics.median(pss):.1f} MiB,"
              f" RSS {statistics.median(rss):.1f} MiB)")
        names = sorted({n for r in rs for n in r["by_process"]})
        parts = ", ".join(f"{n} {statistics.median(r['by_process'].get(n, (0, 0))[0] for r in rs) / MiB:.1f}"
                          for n in names)
        print(f"      by process (PSS MiB): {parts}")
        print(f"    scripts+styles embedded    {embedded / 1024:6.1f} KiB (Brotli)")
        print(f"    first screen scripts+styles {first_code / 1024:5.1f} KiB   goal < {GOAL_FIRST_SCREEN_KIB} KiB"
              f"   all its files {first_all / 1024:.1f} KiB in {len(first)} files")
    print(f"(load {load()})")


if __name__ == "__main__":
    main()
