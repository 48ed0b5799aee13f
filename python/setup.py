"""Puts the status sentences into the package when it is built from the source checkout."""

import shutil
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
NAME = "tavrin_messages.def"


class BuildWithMessages(build_py):
    """Copies include/tavrin_messages.def next to the modules, unless it is there already."""

    def run(self) -> None:
        super().run()
        target = Path(self.build_lib) / "tavrin" / NAME
        if target.is_file():
            return
        source = HERE.parent / "include" / NAME
        if not source.is_file():
            raise SystemExit(f"{NAME} is neither in tavrin/ nor at {source}")
        shutil.copyfile(source, target)


setup(cmdclass={"build_py": BuildWithMessages})
