# Shared helpers of the ivx command's tests: run `python -m ivx ...` as a user's shell would
# (a process of its own on the virtual bus), or the command's main() in this process (whose
# virtual bus a test has prepared), and give the exit status and output.
import contextlib
import io
import os
import subprocess
import sys
import tempfile
from typing import NamedTuple


class Result(NamedTuple):
    status: int
    out: str
    err: str


def ivx(*args, timeout=60):
    proc = subprocess.run([sys.executable, "-m", "ivx"] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout)
    return Result(proc.returncode, proc.stdout, proc.stderr)


def ivx_here(*args):
    """The command run in this process; `err` includes what the library writes to file
    descriptor 2."""
    from ivx.cli import main
    out, err = io.StringIO(), io.StringIO()
    with tempfile.TemporaryFile(mode="w+") as fd2:
        saved = os.dup(2)
        os.dup2(fd2.fileno(), 2)
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = main([str(a) for a in args])
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        fd2.seek(0)
        return Result(status, out.getvalue(), fd2.read() + err.getvalue())
