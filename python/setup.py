"""Puts the status sentences into the package when it is built from the source checkout."""

import re
import shutil
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
NAME = "tavrin_messages.def"
VERSION_FILE = "_version.py"


def project_version() -> str:
    """The version of CMake's project(): from the staged package's _version.py, else from the
    source tree's CMakeLists.txt."""
    staged = HERE / "tavrin" / VERSION_FILE
    if staged.is_file():
        found = re.search(r'version = "([^"]+)"', staged.read_text())
    else:
        cmake = HERE.parent / "CMakeLists.txt"
        if not cmake.is_file():
            raise SystemExit(f"neither {staged} nor {cmake} gives the version")
        found = re.search(r"project\(\s*tavrin\s+VERSION\s+([0-9.]+)", cmake.read_text())
    if not found:
        raise SystemExit("the project's version was not found")
    return found.group(1)


VERSION = project_version()


class BuildWithMessages(build_py):
    """Writes the version into _version.py and copies include/tavrin_messages.def next to the
    modules, unless it is there already."""

    def run(self) -> None:
        super().run()
        (Path(self.build_lib) / "tavrin" / VERSION_FILE).write_text(f'version = "{VERSION}"\n')
        target = Path(self.build_lib) / "tavrin" / NAME
        if target.is_file():
            return
        source = HERE.parent / "include" / NAME
        if not source.is_file():
            raise SystemExit(f"{NAME} is neither in tavrin/ nor at {source}")
        shutil.copyfile(source, target)


setup(version=VERSION, cmdclass={"build_py": BuildWithMessages})
