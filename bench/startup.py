#!/usr/bin/env python3
"""Start-up, memory and idle CPU of the launcher in its real window, beside two yardsticks.

    bench/startup.py [--build build] [--rounds 5] [--idle 60] [--steady 0] [--also NAME=PROGRAM ...]
    bench/startup.py --hour [--minutes 60] [--period 600]

Three programs (the trivial one twice), interleaved in each round, all under one Xvfb, for a
returning user (English chosen, the first game installed and up to date):

- the launcher (tarvessin-launcher-automation, started through WebKitWebDriver; the first game
  installed from an HTTPS feed on 127.0.0.1);
- a trivial WebKitGTK 4.1 program (bench/trivial_webview.c, built here) showing one line of text,
  and the same program repainting its whole window on the slideshow's cadence (--steps), which is
  the least the slideshow can cost whatever it draws: the floor under the launcher's idle CPU;
- Debian's Chromium in --app mode (bench/chromium_app.mjs) showing the launcher's own built page
  folder with the browser tests' stand-in for the shell: the stack of an Electron launcher.

For each it measures the time from starting the program to the current game's status painted
(the trivial page: its text), the page's start-up milestones on the page's clock, the memory of
all its processes once idle (every page they use counted once: their private pages plus each
shared page once, which does not shrink when another WebKit program maps the same libraries;
summed PSS and RSS beside it), and the CPU they use while idle on the main screen (the backdrop's
slideshow turning) over --idle seconds, and with --steady over that many seconds more, once the
slideshow has drawn each of its pictures (the first turns also decode them). The launcher's
script and style bytes as embedded (Brotli), all and those the first screen loaded, come last.
The load average is printed beside every figure: the machine may be shared.

--hour runs the launcher alone for --minutes (60) and prints its memory every minute: the
slideshow turns and the page's 600 s reloads fire as they do for a player; --period makes those
reloads come every so many seconds instead, so that an hour's reloads fit in a shorter run.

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
from loopback import Home, Server, TestCA, make_feed, process_tree, run, stop_process, write_game  # noqa: E402
from webdriver import Driver  # noqa: E402

MiB = 1 << 20
GOAL_MEMORY_MIB = 250
GOAL_IDLE_CPU = 0.01
GOAL_FIRST_SCREEN_KIB = 300
SETTLE_S = 5
# Seconds of a second idle CPU measurement right after the first (--steady); 0: none.
STEADY_S = 0
PROBE = os.path.join(HERE, "status_probe.js")


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def load1():
    return os.getloadavg()[0]


def load_texts(locale="en"):
    path = os.path.join(SOURCE_DIR, "web", "page", "src", "locales", f"{locale}.json")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def status_text():
    """What the status line ends with once the installed game is ready."""
    return load_texts()["game"]["ready"].split("{v}")[-1].strip()


def cpu_ticks(pids):
    """User and system CPU ticks of each process in `pids`, by the process's name."""
    out = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                head, _, rest = f.read().rpartition(")")
            name = head.split("(", 1)[1]
            fields = rest.split()
            out[name] = out.get(name, 0) + int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return out


def idle_cpu(pids, seconds):
    """Share of one core each process of `pids` (by name) used over `seconds`, and the whole."""
    tick = os.sysconf("SC_CLK_TCK")
    before = cpu_ticks(pids)
    time.sleep(seconds)
    after = cpu_ticks(pids)
    share = {n: (after[n] - before.get(n, 0)) / tick / seconds for n in after}
    return share


def started_at(pid):
    """When process `pid` started, on the epoch clock (the kernel keeps it in clock ticks since boot)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    since = time.clock_gettime(time.CLOCK_BOOTTIME) - int(fields[19]) / os.sysconf("SC_CLK_TCK")
    return time.time() - since


def process_label(pid):
    """A short name for one process of a program: its command name, or Chromium's process type."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            # Chromium's helpers rewrite their command line as one text with spaces
            args = f.read().decode(errors="replace").replace("\0", " ").split()
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
    except OSError:
        return None
    for a in args:
        if a.startswith("--type="):
            kind_ = a[len("--type="):]
            for b in args:
                if b.startswith("--utility-sub-type="):
                    kind_ = b.rpartition(".")[2]
            return {"renderer": "web process", "NetworkService": "network process"}.get(kind_, f"{name} {kind_}")
    return {"WebKitWebProces": "web process", "WebKitNetworkPr": "network process"}.get(name, "program's process")


def process_starts(group, t0):
    """ms after `t0` at which each process of `group` started, by label (the earliest of a label)."""
    out = {}
    for pid in group:
        label = process_label(pid)
        try:
            at = (started_at(pid) - t0) * 1000
        except (OSError, IndexError, ValueError):
            continue
        if label and (label not in out or at < out[label]):
            out[label] = at
    return out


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


def private_bytes(pid):
    """The pages `pid` has written and no other process maps (from its smaps totals): unlike its
    clean pages, these do not change when another program maps the same files or stops."""
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Private_Dirty:"):
                    total += int(line.split()[1]) * 1024
    except OSError:
        pass
    return total


def probe_script(ready):
    """The status probe as a WebDriver asynchronous script. The probe is part of the script's text:
    the page's policy forbids making code from a string."""
    with open(PROBE) as f:
        body = f.read()
    return f"const done = arguments[arguments.length - 1]; const READY = {json.dumps(ready)};\n{body}"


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



def measure_idle(group, idle_s, extra=()):
    """Memory of `group` once settled and its CPU over `idle_s` seconds (with `extra`, such as the
    X server, shown apart), with the load at each."""
    time.sleep(SETTLE_S)
    out = {"load_memory": load1()}
    used, _, _ = memory(group)
    by_process = {}
    for pid in group:
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        _, pss, rss = memory([pid])
        old = by_process.get(name, (0, 0))
        by_process[name] = (old[0] + pss, old[1] + rss)
    out.update(used=used, pss=sum(v[0] for v in by_process.values()), rss=sum(v[1] for v in by_process.values()),
               by_process=by_process)
    if idle_s:
        out["load_cpu_before"] = load1()
        out["cpu"] = idle_cpu(list(group) + list(extra), idle_s)
        out["load_cpu"] = load1()
        # by then the slideshow has turned and the web view has had time to release what it holds
        out["used_after"] = memory(group)[0]
        if STEADY_S:
            # by then every picture of the slideshow has been drawn once: what each later minute costs
            out["cpu_steady"] = idle_cpu(list(group) + list(extra), STEADY_S)
    return out


def launcher_start(x, world, program, n, idle_s):
    home = world.user(f"run-{n}")
    served_log = os.path.join(home.home, "served.log")
    env = {**x.env(), **home.env(), **world.env, "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1",
           "QX_TEST_SERVED_LOG": served_log}
    driver = Driver(env, os.path.join(world.folder, f"webdriver-{n}.log"))
    try:
        load_start = load1()
        t0 = time.time()
        session = driver.start(program)
        seen = session.execute_async(probe_script(status_text()), timeout=60)
        kids = [int(p) for p in subprocess.run(["ps", "-o", "pid=", "--ppid", str(driver.process.pid)],
                                               capture_output=True, text=True).stdout.split()]
        with open(served_log) as f:
            served = [line.strip() for line in f if line.strip()]
        group = [p for k in kids for p in process_tree(k)]
        out = measure_idle(group, idle_s, [x.xvfb.pid])
        session.quit()
        out.update(start_s=seen["at"] / 1000 - t0, navigation_s=seen["origin"] / 1000 - t0, load_start=load_start,
                   upper_bound=seen["already"], milestones=seen["milestones"], served=served,
                   starts=process_starts(group, t0))
        return out
    finally:
        driver.stop()


def lines_until(stream, prefix, timeout=60):
    """Reads `stream` line by line until one starts with `prefix`; gives the rest of that line."""
    end = time.time() + timeout
    while time.time() < end:
        line = stream.readline()
        if not line:
            break
        if line.startswith(prefix):
            return line[len(prefix):].strip()
    raise RuntimeError(f"no line starting with {prefix!r}")


def trivial_start(x, program, n, idle_s, args=()):
    load_start = load1()
    t0 = time.time()
    proc = subprocess.Popen([program, *args], env={**x.env(), "NO_AT_BRIDGE": "1"}, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        origin = float(lines_until(proc.stdout, "navigation "))
        painted = float(lines_until(proc.stdout, "painted "))
        group = process_tree(proc.pid)
        starts = process_starts(group, t0)
        out = measure_idle(group, idle_s, [x.xvfb.pid])
        out.update(start_s=painted / 1000 - t0, navigation_s=origin / 1000 - t0, load_start=load_start,
                   upper_bound=False, milestones={"first-contentful-paint": painted - origin}, starts=starts)
        return out
    finally:
        stop_process(proc)


def build_node(build):
    """The Node.js the build runs the page's tools on (scripts/setup's own where the machine's is too
    old), as its CMake cache names it; else the first on PATH."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("NODE:FILEPATH="):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "node"


NODE = "node"


def chromium_start(x, page_dir, n, idle_s):
    load_start = load1()
    proc = subprocess.Popen([NODE, os.path.join(HERE, "chromium_app.mjs"), page_dir, status_text()],
                            env={**os.environ, **x.env()}, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        seen = json.loads(lines_until(proc.stdout, "RESULT "))
        t0 = seen["launched"] / 1000
        group = [p for p in process_tree(proc.pid) if p != proc.pid]
        starts = process_starts(group, t0)
        out = measure_idle(group, idle_s, [x.xvfb.pid])
        trips = seen["statusRoundTrips"]
        milestones = dict(seen["milestones"])
        if trips:
            # the stand-in shell's own clock: when the command reached it and when it answered
            milestones["status command received"] = trips[0][0] - seen["origin"]
            milestones["status command answered"] = trips[0][1] - seen["origin"]
        out.update(start_s=seen["at"] / 1000 - t0, navigation_s=seen["origin"] / 1000 - t0, load_start=load_start,
                   upper_bound=seen["already"], milestones=milestones, starts=starts)
        return out
    finally:
        try:
            proc.stdin.close()
            proc.wait(20)
        except (OSError, subprocess.TimeoutExpired):
            pass
        stop_process(proc)


def build_trivial(folder):
    out = os.path.join(folder, "trivial-webview")
    flags = run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"]).split()
    run(["cc", "-O2", "-o", out, os.path.join(HERE, "trivial_webview.c"), *flags])
    return out


def med(values, fmt="{:.3f}"):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return fmt.format(statistics.median(values))


def spread(values, fmt="{:.3f}"):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))}-{fmt.format(max(values))})"


# The start-up timeline: the processes, then the page's milestones (navigation timing, the page's
# own marks, WebKit's and Chromium's paint entries) in the order a start passes them.
PROCESSES = ["program's process", "web process", "network process"]
MILESTONES = [("document received", "document received"), ("scripts-evaluated", "scripts evaluated"),
              ("DOM content loaded", "DOM content loaded"), ("texts-loaded", "texts loaded"),
              ("app-mounted", "app mounted"), ("main-screen-setup", "main screen set up"),
              ("main-screen-mounted", "main screen mounted"), ("first-paint", "first paint"),
              ("first-contentful-paint", "first contentful paint"), ("status-asked", "status asked"),
              ("status command received", "  status command received"),
              ("status command answered", "  status command answered"),
              ("status-answered", "status answered"), ("status painted", "status painted")]


def report(results, rounds, idle_s, sizes_program):
    names = list(results)
    width = 26

    def row(label, cells, goal=""):
        print(f"  {label:<34}" + "".join(f"{c:<{width}}" for c in cells) + goal)

    print(f"start-up, {rounds} rounds, programs interleaved (median (min-max); load = 1-minute load average)")
    row("", names, "goal")
    row("start to status painted, s", [spread([r["start_s"] for r in results[n]]) for n in names],
        "<= Chromium's")
    row("  of which before navigation, s", [med([r["navigation_s"] for r in results[n]]) for n in names])
    row("  load at start", [med([r["load_start"] for r in results[n]], "{:.1f}") for n in names])
    row("memory once idle, each page once", [spread([r["used"] / MiB for r in results[n]], "{:.0f}") + " MiB"
                                             for n in names], f"<= {GOAL_MEMORY_MIB} MiB")
    if idle_s:
        row(f"  after the idle {idle_s:g} s", [spread([r["used_after"] / MiB for r in results[n]], "{:.0f}") + " MiB"
                                              for n in names])
    row("  summed PSS / RSS, MiB", [f"{med([r['pss'] / MiB for r in results[n]], '{:.0f}')} / "
                                    f"{med([r['rss'] / MiB for r in results[n]], '{:.0f}')}" for n in names])
    row("  load", [med([r["load_memory"] for r in results[n]], "{:.1f}") for n in names])
    if idle_s:
        def share(cpu):
            return sum(v for k, v in cpu.items() if k != "Xvfb") * 100
        row(f"idle CPU over {idle_s:g} s, % of a core", [spread([share(r["cpu"]) for r in results[n]], "{:.2f}")
                                                         for n in names], f"<= {GOAL_IDLE_CPU * 100:g} %")
        if STEADY_S:
            row(f"  over the {STEADY_S:g} s after it, %", [spread([share(r["cpu_steady"]) for r in results[n]],
                                                                  "{:.2f}") for n in names])
        row("  the X server beside it, %", [med([r["cpu"].get("Xvfb", 0) * 100 for r in results[n]], "{:.2f}")
                                            for n in names])
        row("  load", [med([r["load_cpu"] for r in results[n]], "{:.1f}") for n in names])
    for n in names:
        procs = sorted({p for r in results[n] for p in r["by_process"]})
        parts = ", ".join(f"{p} {statistics.median(r['by_process'].get(p, (0, 0))[0] for r in results[n]) / MiB:.0f}"
                          for p in procs)
        print(f"  {n}: PSS by process (MiB): {parts}")
        if idle_s:
            procs = sorted({p for r in results[n] for p in r["cpu"]})
            parts = ", ".join(f"{p} {statistics.median(r['cpu'].get(p, 0) for r in results[n]) * 100:.2f}"
                              for p in procs)
            print(f"  {n}: idle CPU by process (%): {parts}")

    print("\nstart-up timeline, ms after the program is started (median)")
    for p in PROCESSES:
        cells = [med([r["starts"].get(p) for r in results[n]], "{:.0f}") for n in names]
        if any(c != "-" for c in cells):
            row(f"{p} started", cells)
    row("navigation starts", [med([r["navigation_s"] * 1000 for r in results[n]], "{:.0f}") for n in names])
    for key, label in MILESTONES:
        cells = []
        for n in names:
            if key == "status painted":
                vals = [r["start_s"] * 1000 for r in results[n]]
            else:
                vals = [r["milestones"][key] + r["navigation_s"] * 1000 if key in r["milestones"] else None
                        for r in results[n]]
            cells.append(med(vals, "{:.0f}"))
        if any(c != "-" for c in cells):
            row(label, cells)
    others = sorted({p for n in names for r in results[n] for p in r["starts"] if p not in PROCESSES})
    if others:
        print("  other processes started: " + ", ".join(
            f"{p} {med([r['starts'].get(p) for n in names for r in results[n]], '{:.0f}')}" for p in others))

    launcher = results[names[0]]
    sizes = page_bytes(sizes_program)
    embedded = sum(n for pth, n in sizes.items() if kind(pth) != "other")
    first = sorted(set(launcher[-1]["served"]))
    first_code = sum(sizes.get(pth, 0) for pth in first if kind(pth) != "other")
    first_all = sum(sizes.get(pth, 0) for pth in first)
    print(f"\n{names[0]}: scripts+styles embedded {embedded / 1024:.1f} KiB (Brotli); the first screen's "
          f"{first_code / 1024:.1f} KiB (goal < {GOAL_FIRST_SCREEN_KIB} KiB), all its files {first_all / 1024:.1f} KiB "
          f"in {len(first)} files")
    if any(r["upper_bound"] for rs in results.values() for r in rs):
        print("(some start figures are upper bounds: the status was shown before the first look)")
    print(f"(load {load()})")


def hour(x, world, program, minutes, period_s):
    """The launcher alone, idle on the main screen; its memory every minute. With `period_s` the
    page's ten-minute timers (status and update reload, news) run at that period instead."""
    home = world.user("hour")
    env = {**x.env(), **home.env(), **world.env, "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1"}
    if period_s:
        env["QX_TEST_PERIOD_MS"] = str(int(period_s * 1000))
    driver = Driver(env, os.path.join(world.folder, "webdriver-hour.log"))
    try:
        session = driver.start(program)
        session.execute_async(probe_script(status_text()), timeout=60)
        kids = [int(p) for p in subprocess.run(["ps", "-o", "pid=", "--ppid", str(driver.process.pid)],
                                               capture_output=True, text=True).stdout.split()]
        every = f"every {period_s:g} s" if period_s else "every 600 s"
        print(f"launcher idle for {minutes} min, the page's reloads {every}; memory each minute "
              f"(each page once, MiB; by process the private pages it has written)")
        first = None
        for minute in range(minutes + 1):
            group = [p for k in kids for p in process_tree(k)]
            used, _, _ = memory(group)
            first = first or used
            parts = []
            for pid in group:
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        name = f.read().strip()
                except OSError:
                    continue
                parts.append(f"{name} {private_bytes(pid) / MiB:.1f}")
            print(f"  {minute:3d} min  {used / MiB:6.1f} MiB  ({(used / first - 1) * 100:+.1f} %)  "
                  f"{', '.join(parts)}   load {load()}", flush=True)
            if minute < minutes:
                time.sleep(60)
        session.quit()
    finally:
        driver.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    p.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--idle", type=float, default=60, help="seconds of idle CPU measured each start (0: none)")
    p.add_argument("--also", action="append", default=[], metavar="NAME=PROGRAM",
                   help="another launcher build to interleave, such as an earlier one")
    p.add_argument("--steady", type=float, default=0,
                   help="seconds of idle CPU measured again right after --idle, once the slideshow's pictures "
                   "have all been drawn (0: none)")
    p.add_argument("--hour", action="store_true", help="the one-hour memory run instead")
    p.add_argument("--minutes", type=int, default=60)
    p.add_argument("--period", type=float, default=0, help="seconds between the page's reloads in --hour "
                   "(0: the page's own 600 s)")
    a = p.parse_args()
    global STEADY_S, NODE
    STEADY_S = a.steady
    build = os.path.abspath(a.build)
    NODE = build_node(build)
    bins = os.path.join(build, "bin")
    launcher = os.path.join(bins, "tarvessin-launcher-automation")
    sizes_program = os.path.join(bins, "page_bytes")
    page_dir = os.path.join(build, "web", "page-automation")
    for need in (launcher, sizes_program, page_dir):
        if not os.path.exists(need):
            sys.exit(f"startup: {need} is missing; configure the build with -DLAUNCHER_AUTOMATION=ON and build it")

    # The machine the figures come from, as every benchmark prints it.
    subprocess.run([os.path.join(bins, "bench_machine")], check=True)
    folder = tempfile.mkdtemp(prefix="tarvessin-bench-startup-")
    x = XSession(folder)
    world = World(build, folder)
    try:
        if a.hour:
            hour(x, world, launcher, a.minutes, a.period)
            return
        trivial = build_trivial(folder)
        variants = [("launcher", lambda n: launcher_start(x, world, launcher, n, a.idle))]
        for extra in a.also:
            name, program = extra.split("=", 1)
            program = os.path.abspath(program)
            variants.append((name, lambda n, program=program: launcher_start(x, world, program, n, a.idle)))
        variants += [("trivial WebKitGTK", lambda n: trivial_start(x, trivial, n, a.idle)),
                     ("trivial, window repainted", lambda n: trivial_start(x, trivial, n, a.idle, ["--steps"])),
                     ("Chromium --app", lambda n: chromium_start(x, page_dir, n, a.idle))]
        results = {name: [] for name, _ in variants}
        for r in range(a.rounds):
            for i, (name, start) in enumerate(variants):
                results[name].append(start(f"{r}-{i}"))
        report(results, a.rounds, a.idle, sizes_program)
    finally:
        world.stop()
        x.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
