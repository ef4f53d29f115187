# The build step pip runs beside pyproject.toml: the package it installs carries its version as
# a constant, since the project's CMakeLists.txt, where a source checkout reads it, is not
# installed with it.
import os
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ivx._version import __version__  # noqa: E402


class BuildPy(build_py):
    def run(self) -> None:
        super().run()
        target = os.path.join(self.build_lib, "ivx", "_version.py")
        with open(target, "w") as f:
            f.write("# Written by the package's build: the version of the project it came "
                    "from.\n__version__ = %r\n" % __version__)


setup(version=__version__, cmdclass={"build_py": BuildPy})
