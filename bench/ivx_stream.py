#!/usr/bin/env python3
# A stream of the ivx package read by a loop that only sums each block, on a virtual WREN in
# real time: the samples received and dropped, and the CPU share of the whole process (the
# library's event thread and the virtual instrument included). Prints figures, asserts
# nothing. Usage: bench/ivx_stream.py [--build DIR] [--rate R] [--seconds S]
import os
import time

import ivx_build_tree


args = ivx_build_tree.parse(rate=1000000.0, seconds=60.0)
os.environ.pop("IVXSIM_SPEEDUP", None)

import ivx  # noqa: E402


def main():
    wanted = int(args.rate * args.seconds)
    total = 0.0
    received = blocks = 0
    with ivx.open(virtual="wren serial=BENCH-STREAM load_a=1000") as inst:
        inst.a.mode = ivx.Mode.SVMI
        inst.a.constant(2.5)
        cpu0, wall0 = os.times(), time.monotonic()
        with inst.stream(rate=args.rate, on_drop="ignore") as stream:
            for block in stream:
                total += float(block.data.sum())
                received += len(block)
                blocks += 1
                if block.index + len(block) >= wanted:
                    break
        cpu1, wall1 = os.times(), time.monotonic()
    cpu = (cpu1.user - cpu0.user) + (cpu1.system - cpu0.system)
    wall = wall1 - wall0
    print("stream at %g samples per second for %.1f s: %d samples in %d blocks, %d dropped"
          % (args.rate, wall, received, blocks, stream.dropped))
    print("process CPU: %.1f %% of one core (user %.1f s, system %.1f s)"
          % (100 * cpu / wall, cpu1.user - cpu0.user, cpu1.system - cpu0.system))
    print("mean voltage + current sum per sample: %.4f" % (total / max(received, 1)))


if __name__ == "__main__":
    main()
