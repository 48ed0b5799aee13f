"""The script of docs/python.md, `python -m tavrin`, and how the package finds its library: each
in a fresh interpreter, as a user runs them."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import REPO, SILENCE, TIMEOUT
from tavrin import MESSAGES


def run_python(*args: str, env: dict, timeout: float = 120) -> subprocess.CompletedProcess:
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_COM")}
    full_env.update(env)
    return subprocess.run([sys.executable, *args], env=full_env, capture_output=True, text=True,
                          timeout=timeout)


def manual_script() -> str:
    page = (REPO / "docs" / "python.md").read_text()
    section = page.split("## Using the library from Python", 1)
    assert len(section) == 2, "docs/python.md has no section 'Using the library from Python'"
    blocks = re.findall(r"```python\n(.*?)```", section[1].split("\n## ", 1)[0], re.S)
    assert blocks, "the Python section of docs/python.md shows no python block"
    return blocks[0]


def test_the_readme_script_measures_the_simulated_meter(sim):
    script = manual_script()
    assert len(script.strip().splitlines()) <= 5
    result = run_python("-c", script, env={"TAVRIN_COM1": sim.path})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["TAVRIN,SIMULATED MICRO-OHMMETER,00,1.8", "12.345 mOHM"]


def test_module_measure_prints_each_reading(sim):
    result = run_python("-m", "tavrin", "measure", "--device", sim.path, "--count", "3",
                        "--interval", "0", "--timeout", str(TIMEOUT), env={})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    # The simulator's identity says what it is: every line is marked.
    assert len(lines) == 5 and all(line.endswith("  12.345 mOHM  [simulated]")
                                   for line in lines[:3])
    assert lines[3] == "readings: 3, failures: 0  [simulated]"


def test_module_measure_says_what_failed_and_exits_non_zero(sim):
    result = run_python("-m", "tavrin", "measure", "--device", sim.path, "--address", "5",
                        "--count", "1", "--timeout", str(SILENCE), env={})
    assert result.returncode == 1
    assert MESSAGES[231].text in result.stderr and "address 5" in result.stderr


def test_module_ports_names_what_each_port_opens(tmp_path):
    result = run_python("-m", "tavrin", "ports", env={"TAVRIN_COM2": str(tmp_path / "meter")})
    assert result.returncode == 0, result.stderr
    assert re.search(rf"^  port 2  {tmp_path / 'meter'} +TAVRIN_COM2 +missing$", result.stdout,
                     re.M), result.stdout


def test_module_rejects_bad_arguments_with_the_usage():
    result = run_python("-m", "tavrin", "measure", "--count", "many", env={})
    assert result.returncode == 2 and "usage:" in result.stderr
    assert "Traceback" not in result.stderr


LOADED = "import tavrin; print(tavrin.library()._name); print(tavrin._messages.__file__)"


def test_an_explicit_library_path_that_does_not_load_is_an_error_not_a_fallback(tmp_path):
    result = run_python("-c", LOADED, env={"TAVRIN_LIBRARY": str(tmp_path / "libtavrin.so")})
    assert result.returncode != 0
    assert "LibraryNotFoundError" in result.stderr and "TAVRIN_LIBRARY=" in result.stderr


def test_library_variable_may_name_the_folder():
    library = os.environ.get("TAVRIN_LIBRARY")
    if not library:
        pytest.skip("TAVRIN_LIBRARY is not set")
    folder = Path(library).parent
    result = run_python("-c", LOADED, env={"TAVRIN_LIBRARY": str(folder)})
    assert result.returncode == 0, result.stderr
    assert Path(result.stdout.splitlines()[0]).parent == folder


def test_the_staged_package_carries_its_library_and_its_table():
    stage = os.environ.get("TAVRIN_PYTHON_STAGE")
    if not stage:
        pytest.skip("TAVRIN_PYTHON_STAGE is not set")
    env = {"PYTHONPATH": stage, "TAVRIN_LIBRARY": ""}
    result = run_python("-I", "-c", f"import sys; sys.path.insert(0, {stage!r}); {LOADED}", env=env)
    assert result.returncode == 0, result.stderr
    library, module = result.stdout.splitlines()
    package = Path(stage) / "tavrin"
    assert Path(library).parent == package and Path(module).parent == package
    assert (package / "tavrin_messages.def").read_text() == \
        (REPO / "include" / "tavrin_messages.def").read_text()
