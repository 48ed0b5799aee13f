"""Puts the status sentences into the package when it is built from the source checkout, and
tags the wheel for the platform when the package carries a built library."""

import re
import shutil
from pathlib import Path

from setuptools import Distribution, find_namespace_packages, setup
from setuptools.command.build_py import build_py

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel package: an sdist or a plain install needs no tag
    bdist_wheel = None

HERE = Path(__file__).resolve().parent
NAME = "tavrin_messages.def"
# Files that make the package specific to one platform: the library and the simulator program.
NATIVE = ("libtavrin.so", "libtavrin.so.1", "tavrin-sim")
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


def bundles_native_files() -> bool:
    return any((HERE / "tavrin" / name).is_file() for name in NATIVE)


class PackageDistribution(Distribution):
    """A package that carries the library is installed into the platform's library folder."""

    def has_ext_modules(self) -> bool:
        return bundles_native_files()


commands = {"build_py": BuildWithMessages}

if bdist_wheel is not None:

    class PlatformWheel(bdist_wheel):
        """py3-none-<platform> when a native file is bundled, py3-none-any otherwise: the
        library is loaded through ctypes, so any Python 3 of the platform can use it."""

        def get_tag(self):
            python, abi, platform = super().get_tag()
            if self.root_is_pure:
                return python, abi, platform
            return "py3", "none", platform

    commands["bdist_wheel"] = PlatformWheel

# Every folder of the package is one of its packages, the panel's page among them (a folder
# without __init__.py), so that setuptools installs none of them as mere data.
PACKAGES = find_namespace_packages(where=str(HERE), include=["tavrin", "tavrin.*"],
                                   exclude=["*.__pycache__"])
PACKAGE_DATA = {
    "tavrin": ["tavrin_messages.def", "libtavrin.so", "libtavrin.so.1", "tavrin.dll", "tavrin-sim"],
    "tavrin._panel": ["*.html", "*.css", "*.js"],
}

setup(version=VERSION, distclass=PackageDistribution, cmdclass=commands, packages=PACKAGES,
      package_data=PACKAGE_DATA)
