#!/usr/bin/env python3
# `ivx record` of one virtual WREN at 1 MS/s in real time straight to an .h5 file, beside the
# plain C stream (build/bench/ivx_bench_capi_stream, reading the ring and keeping nothing):
# for each, the resident memory and CPU share of its process every few seconds, and at the
# end the recording's samples, drops and file size. Prints figures, asserts nothing.
# Usage: bench/ivx_record.py [--build DIR] [--rate R] [--seconds S] [--every S] [--format EXT]
import os
import subprocess
import sys
import tempfile
import time

import ivx_build_tree

args = ivx_build_tree.parse(rate=1000000.0, seconds=60.0, every=5.0, format=".h5")
os.environ.pop("IVXSIM_SPEEDUP", None)  # real time
TICK = os.sysconf("SC_CLK_TCK")


def usage(pid: int):
    """(resident MiB, CPU seconds) of process `pid` and its threads."""
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return rss, (int(fields[11]) + int(fields[12])) / TICK


def watch(name: str, command, env) -> None:
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    start = time.monotonic()
    last_t, last_cpu, peak = start, 0.0, 0.0
    print("%s:" % name)
    print("  %8s %10s %12s" % ("time s", "RSS MiB", "CPU % core"))
    while proc.poll() is None:
        time.sleep(args.every)
        try:
            rss, cpu = usage(proc.pid)
        except (OSError, StopIteration):
            break
        now = time.monotonic()
        peak = max(peak, rss)
        print("  %8.0f %10.1f %12.1f" % (now - start, rss, 100 * (cpu - last_cpu) /
                                          (now - last_t)), flush=True)
        last_t, last_cpu = now, cpu
    out, _ = proc.communicate()
    wall = time.monotonic() - start
    print("  peak RSS %.1f MiB; CPU %.1f %% of one core over %.0f s" % (
        peak, 100 * last_cpu / max(last_t - start, 1e-9), wall))
    for line in out.strip().splitlines()[-3:]:
        print("  | " + line)


def main() -> None:
    build = args.build
    scratch = tempfile.mkdtemp(prefix="ivx-record-bench-")
    path = os.path.join(scratch, "run" + args.format)
    env = dict(os.environ, PYTHONPATH=os.path.join(ivx_build_tree.ROOT, "python"))
    print("recording %g s at %g samples per second, one virtual WREN in real time"
          % (args.seconds, args.rate))
    watch("ivx record to %s" % args.format,
          [sys.executable, "-m", "ivx", "record", "--rate", "%g" % args.rate, "--seconds",
           "%g" % args.seconds, "--source", "a=sine:0V:5V:1kHz", "-o", path, "--virtual",
           "wren serial=BENCH-RECORD load_a=1000"], env)
    try:
        sys.path.insert(0, os.path.join(ivx_build_tree.ROOT, "python"))
        import ivx
        meta = ivx.files.read_metadata(path)[0]  # the values would not fit in memory
        print("  file: %.1f MiB, %d samples, %d dropped, end: %s" % (
            os.path.getsize(path) / 2 ** 20, meta["samples"], meta["dropped"], meta["end"]))
    except Exception as e:  # noqa: BLE001 - a figure is missing, the run is still shown
        print("  file not readable: %s" % e)
    finally:
        if os.path.exists(path):
            os.unlink(path)
        os.rmdir(scratch)
    c_bench = os.path.join(build, "bench", "ivx_bench_capi_stream")
    if os.path.exists(c_bench):
        cenv = dict(os.environ, LD_LIBRARY_PATH=os.path.join(build, "simlib"))
        watch("plain C stream (ivx_bench_capi_stream, the ring read and dropped)",
              [c_bench, "%g" % args.seconds, "capi"], cenv)


main()
