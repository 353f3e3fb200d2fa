#!/usr/bin/python3
"""Start-up of the window under Xvfb and openbox: time from start to the
window mapped and to the page drawn (the window's picture holds the page, not
a blank surface), and the memory after start (RSS of folvane and of the web
view's processes). Prints the median of several starts.

    bench/window.py [path/to/folvane] [runs]
"""

import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "release" / "folvane")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
TITLE = "Folvane — PDF Converter"


def run(*argv, env):
    return subprocess.run(list(argv), capture_output=True, text=True, env=env).stdout


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def descendants(pid):
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            child = int(entry.name)
            found += [child] + descendants(child)
    return found


def name_of(pid):
    try:
        return pathlib.Path("/proc/%d/comm" % pid).read_text().strip()
    except OSError:
        return "?"


def one_start(env, home):
    env = dict(env, HOME=home, FOLVANE_OUT_DIR=home + "/out")
    env.pop("FOLVANE_SERVE_ONLY", None)
    start = time.monotonic()
    app = subprocess.Popen([BIN], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window = None
    while not window:
        window = run("xdotool", "search", "--onlyvisible", "--name", TITLE, env=env).split()
    mapped = time.monotonic() - start
    shot = home + "/shot.png"
    while True:
        run("import", "-window", window[0], shot, env=env)
        colours = run("identify", "-format", "%k", shot, env=env)
        if colours.isdigit() and int(colours) > 64:
            break
    drawn = time.monotonic() - start
    time.sleep(3)
    memory = {"folvane": rss_kb(app.pid)}
    for child in descendants(app.pid):
        memory[name_of(child)] = memory.get(name_of(child), 0) + rss_kb(child)
    app.kill()
    app.wait()
    return mapped, drawn, memory


def main():
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    env = dict(os.environ, DISPLAY=":" + xvfb.stdout.readline().decode().strip())
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while "_NET_SUPPORTING_WM_CHECK" not in run("xprop", "-root", env=env):
        time.sleep(0.05)
    try:
        results = []
        for i in range(RUNS):
            # A fresh profile each time: the first start a user meets.
            with tempfile.TemporaryDirectory() as home:
                results.append(one_start(env, home))
        print("window mapped  median %.2f s" % statistics.median(r[0] for r in results))
        print("page drawn     median %.2f s (screenshot polling adds up to ~0.1 s)" %
              statistics.median(r[1] for r in results))
        names = sorted({name for r in results for name in r[2]})
        for name in names:
            print("RSS %-20s median %6.1f MB" % (name, statistics.median(r[2].get(name, 0) for r in results) / 1024))
        print("RSS total                median %6.1f MB" % (statistics.median(sum(r[2].values()) for r in results) / 1024))
    finally:
        wm.kill()
        xvfb.kill()


main()
