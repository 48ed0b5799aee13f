"""The project's one version number (CMake's project()) wherever a version is shown: the Python
package in the source tree and as the build stages it, the wheel's metadata, the tool, and the
CMake package. The DLL's version resource and the Windows zip's name are checked by the
Windows tests."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import tavrin

VERSION = os.environ.get("TAVRIN_PROJECT_VERSION")
REPO = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(not VERSION, reason="run by ctest, which names the version")


def version_of_package(folder: Path) -> str:
    env = dict(os.environ, PYTHONPATH=str(folder))
    result = subprocess.run([sys.executable, "-c", "import tavrin; print(tavrin.__version__)"],
                            env=env, capture_output=True, text=True, check=True, cwd="/")
    return result.stdout.strip()


def test_the_source_tree_reads_it_from_cmakelists():
    assert Path(tavrin.__file__).resolve().parent == REPO / "python" / "tavrin"
    assert tavrin.__version__ == VERSION


def test_the_staged_package_carries_it():
    stage = os.environ.get("TAVRIN_PYTHON_STAGE")
    if not stage:
        pytest.skip("no staged package")
    assert (Path(stage) / "tavrin" / "_version.py").is_file()
    assert version_of_package(Path(stage)) == VERSION


def test_setup_gives_it_to_the_wheel():
    pytest.importorskip("setuptools")
    result = subprocess.run([sys.executable, "setup.py", "--version"], cwd=REPO / "python",
                            capture_output=True, text=True, check=True)
    assert result.stdout.strip().splitlines()[-1] == VERSION


def test_the_tool_and_the_cmake_package_show_it():
    tool = os.environ.get("TAVRIN_TOOL")
    if tool:
        shown = subprocess.run([tool, "--version"], capture_output=True, text=True, check=True)
        assert shown.stdout.strip() == f"tavrin {VERSION}"
    package = Path(os.environ["TAVRIN_PACKAGE_VERSION_FILE"]).read_text()
    assert re.search(rf'set\(PACKAGE_VERSION "{re.escape(VERSION)}"\)', package)
