#!/usr/bin/env python3
# Runs every code block of the user guide marked "checked" (```sh checked, ```python checked,
# ```c checked, ```cpp checked) on virtual instruments of this build, each in a scratch
# directory (where build/ is this build tree), and fails on the first one that does not succeed.
# check_docs.py DOCS_DIR SOURCE_DIR BUILD_DIR PYTHON CC CXX
import os
import re
import subprocess
import sys
import tempfile

BLOCK = re.compile(r"^```(sh|python|c|cpp) checked\n(.*?)^```$", re.M | re.S)


def main(docs, src, build, python, cc, cxx):
    env = dict(os.environ)
    env.update({
        "PATH": os.path.join(build, "bin") + os.pathsep + env.get("PATH", ""),
        "LD_LIBRARY_PATH": os.path.join(build, "simlib") + os.pathsep + os.path.join(build, "library"),
        "PYTHONPATH": os.path.join(src, "python"),
        "IVX_LIBRARY": os.path.join(build, "library", "libivx.so.0"),
        "IVX_VIRTUAL_BUS": os.path.join(build, "simlib", "libusb-1.0.so.0"),
        "IVXSIM_DEVICES": "wren serial=WREN-GUIDE-1 load_a=1000",
        "PYTHONDONTWRITEBYTECODE": "1",
    })
    # The guide's `python3` is the interpreter the package runs under.
    shims = tempfile.mkdtemp(prefix="ivx-docs-bin-")
    os.symlink(python, os.path.join(shims, "python3"))
    env["PATH"] = shims + os.pathsep + env["PATH"]
    cflags = ["-I" + os.path.join(src, d) for d in ("library", "capi")]
    libs = ["-L" + os.path.join(build, "library"), "-livx", "-pthread"]
    checked = 0
    for name in sorted(os.listdir(docs)):
        if not name.endswith(".md"):
            continue
        with open(os.path.join(docs, name)) as f:
            text = f.read()
        for k, match in enumerate(BLOCK.finditer(text)):
            lang, code = match.groups()
            line = text[:match.start()].count("\n") + 1
            with tempfile.TemporaryDirectory(prefix="ivx-docs-") as work:
                os.symlink(build, os.path.join(work, "build"))  # the guide's build tree
                if lang == "sh":
                    cmd = ["bash", "-euo", "pipefail", "-c", code]
                elif lang == "python":
                    cmd = [python, "-c", code]
                else:
                    source = os.path.join(work, "example." + lang)
                    with open(source, "w") as f:
                        f.write(code)
                    compiler = [cc, "-std=c99"] if lang == "c" else [cxx, "-std=c++17"]
                    subprocess.run(compiler + ["-Wall", source, "-o", os.path.join(work, "example")]
                                   + cflags + libs, check=True)
                    cmd = [os.path.join(work, "example")]
                proc = subprocess.run(cmd, cwd=work, env=env, capture_output=True, text=True,
                                      timeout=120)
            print("== %s:%d (%s): exit %d" % (name, line, lang, proc.returncode))
            print(proc.stdout, end="")
            if proc.returncode != 0:
                print(proc.stderr, end="")
                print("FAILED: the %s block at %s:%d" % (lang, name, line))
                return 1
            checked += 1
    print("%d blocks checked" % checked)
    return 0 if checked else 1


if __name__ == "__main__":
    sys.exit(main(*[os.path.abspath(a) if k < 3 else a for k, a in enumerate(sys.argv[1:])]))
