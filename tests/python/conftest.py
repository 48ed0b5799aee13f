"""Fixtures of the Python tests: the simulated meter on a pty, and a clean driver per test."""

from __future__ import annotations

import os
import shutil
import time
from pathlib import Path
from typing import Callable, List

import pytest

import tavrin
from tavrin import meter as meter_module
from processes import LoggedProcess

# The plugin's tests run pytest inside pytest.
pytest_plugins = ["pytester"]

SIM = os.environ.get("TAVRIN_SIM") or shutil.which("tavrin-sim")
REPO = Path(__file__).resolve().parents[2]
# Time-out for exchanges that must succeed (generous for a loaded machine), and for those that
# are meant to fail by silence.
TIMEOUT = 3.0
SILENCE = 0.3


def docs_image(name: str, tmp_path: Path) -> Path:
    """Where a test saves a picture the docs show: docs/NAME when TAVRIN_WRITE_DOCS_IMAGES=1
    (scripts/docs-images), else the test's own folder, so that a test run leaves the committed
    pictures alone."""
    if os.environ.get("TAVRIN_WRITE_DOCS_IMAGES") == "1":
        return REPO / "docs" / name
    return tmp_path / name


class Simulator(LoggedProcess):
    """A running tavrin-sim: ``path`` is its pty."""

    def __init__(self, args: List[str], log: Path) -> None:
        super().__init__([SIM, *args], log)
        self.path = self.first_line(time.monotonic() + 30, "", "tavrin-sim printed no pty path")


@pytest.fixture(scope="session", autouse=True)
def own_runtime_folder(tmp_path_factory: pytest.TempPathFactory):
    """The panels' lock files and temporary files in a folder of this run's own: another test
    run on the machine whose simulator gets a pty number this run used has locks of its own."""
    folder = tmp_path_factory.mktemp("runtime")
    folder.chmod(0o700)
    saved = {name: os.environ.get(name) for name in ("XDG_RUNTIME_DIR", "TMPDIR")}
    os.environ["XDG_RUNTIME_DIR"] = os.environ["TMPDIR"] = str(folder)
    yield folder
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


@pytest.fixture
def simulator(tmp_path: Path) -> Callable[..., Simulator]:
    """Starts tavrin-sim with the given arguments; it is stopped after the test."""
    started: List[Simulator] = []

    def start(*args: str) -> Simulator:
        if not SIM:
            pytest.skip("tavrin-sim not found: set TAVRIN_SIM or put it on PATH")
        sim = Simulator(list(args), tmp_path / f"sim{len(started)}.log")
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(simulator) -> Simulator:
    """One simulated meter at group 0, address 0 (the Meter's default pair)."""
    return simulator()


@pytest.fixture(autouse=True)
def clean_driver(monkeypatch: pytest.MonkeyPatch):
    """No port naming from the environment, and no meter left open for the next test (the
    driver's slots are process-wide)."""
    for n in range(1, 9):
        monkeypatch.delenv(f"TAVRIN_COM{n}", raising=False)
    yield
    for meter in list(meter_module._open_meters):
        meter._close(raise_stop_failure=False, stop=False)


def operation_condition(device: str, **settings) -> int:
    """The meter's operation-condition register, read through a meter of its own."""
    with tavrin.Meter(device=device, timeout=TIMEOUT, **settings) as probe:
        return int(probe.query("STAT:OPER:COND?"))


@pytest.fixture
def panel(tmp_path: Path):
    """Starts `python -m tavrin panel` with the given arguments; it is stopped after the test."""
    from panel_kit import Panel

    started: List[Panel] = []

    def start(*args: str) -> Panel:
        if not SIM:
            pytest.skip("tavrin-sim not found: set TAVRIN_SIM or put it on PATH")
        running = Panel(list(args), tmp_path / f"panel{len(started)}.log")
        started.append(running)
        return running

    yield start
    for running in started:
        running.stop()
