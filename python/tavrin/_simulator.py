"""The simulated meter for ``python -m tavrin measure --simulate``: the program tavrin-sim on a
pseudo-terminal, found next to the package (a wheel carries it), else through TAVRIN_SIM, else
on PATH."""

from __future__ import annotations

import os
import selectors
import shutil
import subprocess
import time
from pathlib import Path
from typing import List, Optional

PROGRAM = "tavrin-sim"
ENV_VARIABLE = "TAVRIN_SIM"


class SimulatorError(OSError):
    """tavrin-sim was not found, or did not start."""


def find_program() -> str:
    """The path of tavrin-sim: TAVRIN_SIM, else the one beside the package, else PATH."""
    named = os.environ.get(ENV_VARIABLE)
    if named:
        return named
    beside = Path(__file__).resolve().parent / PROGRAM
    if beside.is_file() and os.access(beside, os.X_OK):
        return str(beside)
    found = shutil.which(PROGRAM)
    if found:
        return found
    raise SimulatorError(f"{PROGRAM} was not found: set {ENV_VARIABLE}, or put it on PATH")


class Simulator:
    """A running tavrin-sim for one meter; ``path`` is its pty. Stops when the block ends."""

    def __init__(self, group: int, address: int, block_check: bool = True,
                 noise: float = 0.0, program: Optional[str] = None) -> None:
        args: List[str] = [program or find_program(), "-a", f"{group}:{address}"]
        if not block_check:
            args.append("--no-block-check")
        if noise > 0.0:
            args += ["--noise", f"{noise:g}"]
        try:
            self._process = subprocess.Popen(args, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, text=True)
        except OSError as error:
            raise SimulatorError(f"{args[0]} did not start: {error}") from error
        self.path = self._first_line(timeout=10.0)

    def _first_line(self, timeout: float) -> str:
        assert self._process.stdout is not None
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as selector:
            selector.register(self._process.stdout, selectors.EVENT_READ)
            if selector.select(max(0.0, deadline - time.monotonic())):
                line = self._process.stdout.readline().strip()
                if line:
                    return line
        self.close()
        raise SimulatorError(f"{PROGRAM} did not name its pseudo-terminal within {timeout:g} s")

    def close(self) -> None:
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        for stream in (self._process.stdout, self._process.stderr):
            if stream is not None:
                stream.close()

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()
