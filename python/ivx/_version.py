# The version of the ivx package, read by the package, its command and its files. It is the
# project's version, kept in one place: the top CMakeLists.txt. An installed package carries
# a copy that the install wrote; a source checkout reads it from there.
import os
import re


def _project_version() -> str:
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    try:
        with open(top) as f:
            found = re.search(r"^project\(libivx VERSION ([0-9][0-9.]*)", f.read(), re.M)
    except OSError:
        found = None
    return found.group(1) if found else "unknown"


__version__ = _project_version()
