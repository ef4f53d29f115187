# The ivx package on the real USB stack: the first instrument found (exported by
# ivxsim-usbip with channel A into 1 kOhm), a capture of 20000 instants forcing 2.5 V, then a
# stream of 50000 instants; prints what it measured and exits non-zero on a wrong value.
import sys

import ivx


def main():
    found = ivx.scan()
    print("found: %s" % ", ".join("%s %s" % (i.model, i.serial) for i in found))
    with ivx.open() as inst:
        inst.a.mode = ivx.Mode.SVMI
        inst.a.constant(2.5)
        cap = inst.capture(samples=20000, rate=100000)
        v, i = float(cap.voltage[0].mean()), float(cap.current[0].mean())
        print("capture: %d instants, A %.3f V %.3f mA" % (cap.samples, v, i * 1000))
        if cap.samples != 20000 or abs(v - 2.5) > 0.02 or abs(i - 0.0025) > 0.00005:
            return 1
        got = dropped = 0
        low = high = None
        with inst.stream(rate=100000, on_drop="ignore") as stream:
            for block in stream:
                got += len(block)
                dropped += block.dropped
                a = block.voltage[0]
                if len(a):
                    low = min(low, float(a.min())) if low is not None else float(a.min())
                    high = max(high, float(a.max())) if high is not None else float(a.max())
                if got >= 50000:
                    break
        print("stream: %d instants, %d dropped, A %.3f V to %.3f V" % (got, dropped, low, high))
        if got < 50000 or abs(low - 2.5) > 0.02 or abs(high - 2.5) > 0.02:
            return 1
    print("ivx package: capture and stream on the real stack")
    return 0


if __name__ == "__main__":
    sys.exit(main())
