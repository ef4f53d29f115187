# Shared helper of the ivx command's tests: runs `python -m ivx ...` as a user's shell would
# (a process of its own on the virtual bus) and gives its exit status and output.
import subprocess
import sys
from typing import NamedTuple


class Result(NamedTuple):
    status: int
    out: str
    err: str


def ivx(*args, timeout=60):
    proc = subprocess.run([sys.executable, "-m", "ivx"] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout)
    return Result(proc.returncode, proc.stdout, proc.stderr)
