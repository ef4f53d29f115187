#!/usr/bin/env python3
# The live panel's cost at full speed, on a virtual WREN in real time: the CPU share of
# `ivx live` serving a headless chromium that follows the run, beside that of `ivx stream`
# writing the same run to /dev/null, both in this one benchmark run and each measured over the
# same span once under way; and the page's updates a second by its own frame count and clock.
# Prints figures, asserts nothing. Usage: bench/ivx_live.py [--build DIR] [--rate R] [--seconds S]
import os
import signal
import subprocess
import sys
import time

import ivx_build_tree

args = ivx_build_tree.parse(rate=1000000.0, seconds=20.0)
os.environ.pop("IVXSIM_SPEEDUP", None)
os.environ["PYTHONPATH"] = os.pathsep.join(
    [os.path.join(ivx_build_tree.ROOT, "python")] + sys.path[1:2])
# The browser helpers of the live panel's tests.
sys.path.insert(0, os.path.join(ivx_build_tree.ROOT, "tests", "cli"))
from livepage import chromium, start_live, stop_live  # noqa: E402

VIRTUAL = "wren serial=BENCH-LIVE load_a=1000"
SOURCE = "a=square:0V:4V:1kHz:25%"
SETTLE = 3.0     # seconds after the start before the measured span begins


def cpu_seconds(pid: int) -> float:
    """User and system time of process PID and its threads so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def share(pid: int, seconds: float, during=None) -> float:
    """The CPU share of PID (of one core) over the next SECONDS; DURING(elapsed) is called
    every half second meanwhile."""
    c0, t0 = cpu_seconds(pid), time.monotonic()
    while time.monotonic() - t0 < seconds:
        time.sleep(0.5)
        if during:
            during(time.monotonic() - t0)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def stream_share() -> float:
    proc = subprocess.Popen(
        [sys.executable, "-m", "ivx", "stream", "--rate", "%g" % args.rate, "--source", SOURCE,
         "--virtual", VIRTUAL], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(SETTLE)
        return share(proc.pid, args.seconds)
    finally:
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
        last = err.strip().splitlines()[-1:] or ["(nothing)"]
        print("ivx stream said: %s" % last[0])


def live_share():
    live, url = start_live(VIRTUAL, "--rate", "%g" % args.rate, "--source", SOURCE)
    browser = chromium(1400, 1000)
    if browser is None:
        stop_live(live)
        raise SystemExit("chromium, its driver and selenium are needed")
    try:
        browser.get(url)
        time.sleep(SETTLE)
        page = "return [ivxLive.frames, performance.now(), ivxLive.state.samples, " \
               "ivxLive.state.dropped[0]]"
        f0, p0, s0, d0 = browser.execute_script(page)
        cpu = share(live.pid, args.seconds)
        f1, p1, s1, d1 = browser.execute_script(page)
        fps = (f1 - f0) * 1000.0 / (p1 - p0)
        return cpu, fps, (s1 - s0) / ((p1 - p0) / 1000.0), d1 - d0
    finally:
        browser.quit()
        stop_live(live)


def main():
    print("virtual WREN in real time at %g samples per second; %g s measured of each, "
          "%g s after its start" % (args.rate, args.seconds, SETTLE))
    stream = stream_share()
    print("ivx stream to /dev/null: %.1f %% of one core" % (100 * stream))
    live, fps, rate, dropped = live_share()
    print("ivx live with a page following the run: %.1f %% of one core, %.2f times the "
          "stream's" % (100 * live, live / stream if stream else float("nan")))
    print("the page: %.1f updates a second by its own clock; the run as the page saw it: "
          "%.0f samples a second, %d dropped meanwhile" % (fps, rate, dropped))


if __name__ == "__main__":
    main()
