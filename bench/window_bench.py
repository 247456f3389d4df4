#!/usr/bin/env python3
"""First paint and idle memory of the program against a bare WebKitGTK window.

    xvfb-run -a -s "-screen 0 1280x1024x24" python3 bench/window_bench.py BUILD/bin [ROUNDS]

(Started without a display, it re-runs itself under xvfb-run.) Each round
launches `tarnwick` (with a fresh HOME) and `window_floor` alternately and
measures, the same way for both:
- first paint: from launch until the screen shows the page's text (a screenshot
  of the root window polled until the page area holds more than a blank page's
  one or two colours);
- idle memory: once painted and left alone for 3 s, the sum of Pss over the
  program and every process below it (the web engine's web and network
  processes), from /proc/PID/smaps_rollup.
Prints medians and the ratios tarnwick / floor. Goals: first paint within 1.3x,
memory within 1.2x.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ENV = dict(os.environ, WEBKIT_DISABLE_DMABUF_RENDERER="1", LIBGL_ALWAYS_SOFTWARE="1", GDK_BACKEND="x11",
           NO_AT_BRIDGE="1", ASAN_OPTIONS="detect_leaks=0")


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        current = todo.pop()
        out.append(current)
        todo.extend(children.get(current, []))
    return out


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def painted(path):
    subprocess.run(["import", "-window", "root", path], check=True, env=ENV)
    # Colours inside the window's page area: one or two while it is blank,
    # many once text is drawn.
    colours = subprocess.run(["convert", path, "-crop", "1000x600+100+150", "-format", "%k", "info:"],
                             capture_output=True, text=True).stdout
    return int(colours or 0) > 10


def measure(command, env):
    shot = tempfile.mktemp(suffix=".png")
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not painted(shot):
            if time.monotonic() - start > 60:
                raise RuntimeError(f"{command[0]} never painted")
        paint = time.monotonic() - start
        time.sleep(3)
        memory = pss_kib(descendants(process.pid))
    finally:
        process.terminate()
        process.wait(timeout=30)
        if os.path.exists(shot):
            os.remove(shot)
    return paint, memory


def main():
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv)
    bin_dir = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {"tarnwick": [], "floor": []}
    try:
        for _ in range(rounds):
            home = tempfile.mkdtemp(prefix="tw-bench-")
            run_dir = os.path.join(home, "run")
            os.makedirs(run_dir, mode=0o700)
            env = dict(ENV, HOME=home, XDG_RUNTIME_DIR=run_dir, XDG_DATA_HOME=os.path.join(home, "data"))
            results["tarnwick"].append(measure([os.path.join(bin_dir, "tarnwick")], env))
            results["floor"].append(measure([os.path.join(bin_dir, "window_floor")], ENV))
            shutil.rmtree(home, ignore_errors=True)
    finally:
        wm.terminate()
        wm.wait()
    summary = {}
    for name, samples in results.items():
        summary[name] = (statistics.median(p for p, _ in samples), statistics.median(m for _, m in samples))
        print(f"{name:9s} first paint {summary[name][0] * 1000:7.0f} ms   idle PSS {summary[name][1] / 1024:7.1f} MiB"
              f"   ({rounds} rounds, medians)")
    paint_ratio = summary["tarnwick"][0] / summary["floor"][0]
    memory_ratio = summary["tarnwick"][1] / summary["floor"][1]
    print(f"ratio     first paint {paint_ratio:.2f}x (goal <= 1.3)   idle PSS {memory_ratio:.2f}x (goal <= 1.2)")


if __name__ == "__main__":
    main()
