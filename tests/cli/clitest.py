# Shared helpers of the ivx command's tests: run `python -m ivx ...` as a user's shell would
# (a process of its own on the virtual bus), or the command's main() in this process (whose
# virtual bus a test has prepared), and give the exit status and output.
import contextlib
import io
import os
import select
import subprocess
import sys
import tempfile
import time
from typing import NamedTuple


class Result(NamedTuple):
    status: int
    out: str
    err: str


def ivx(*args, timeout=180):
    proc = subprocess.run([sys.executable, "-m", "ivx"] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout)
    return Result(proc.returncode, proc.stdout, proc.stderr)


def ivx_here(*args, stdout=None):
    """The command run in this process; `err` includes what the library writes to file
    descriptor 2; `out` is what went to standard output (STDOUT, when given, receives it
    instead)."""
    from ivx.cli import main
    out, err = stdout or io.StringIO(), io.StringIO()
    with tempfile.TemporaryFile(mode="w+") as fd2:
        saved = os.dup(2)
        os.dup2(fd2.fileno(), 2)
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                try:
                    status = main([str(a) for a in args])
                except SystemExit as e:  # argparse's usage errors
                    status = e.code
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        fd2.seek(0)
        written = out.getvalue() if hasattr(out, "getvalue") else ""
        return Result(status, written, fd2.read() + err.getvalue())


def read_until(pipe, text: bytes, timeout: float = 120.0) -> bytes:
    """What a child's binary output pipe gives until `text` has appeared in it (or `timeout`,
    or its end), so a test acts once the command is under way however loaded the machine."""
    seen = b""
    deadline = time.monotonic() + timeout
    while text not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([pipe], [], [], 0.1)
        if ready:
            chunk = os.read(pipe.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
    return seen
