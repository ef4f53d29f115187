# Helpers of the live view's tests: start `ivx live` on virtual instruments and read the
# address it prints, and stop it as Ctrl-C would.
import os
import select
import signal
import subprocess
import sys
import time


def start_live(virtual, *extra, timeout=90.0):
    """(process, url) of `ivx live --port 0` on the virtual bus VIRTUAL."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "ivx", "live", "--port", "0", "--virtual", virtual] + list(extra),
        stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + timeout
    line = ""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stderr], [], [], 0.2)
        if ready:
            line = proc.stderr.readline()
            if "http://" in line:
                return proc, line[line.index("http://"):].split()[0]
            if not line:
                break
    stop_live(proc)
    raise AssertionError("ivx live printed no address: %r" % line)


def stop_live(proc, timeout=60.0):
    """Ctrl-C, then the exit status (the process is killed if it does not end in time)."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None
    finally:
        proc.stderr.close()


def output_dir():
    return os.environ.get("IVX_TEST_OUTPUT", os.getcwd())
