"""A program a test starts for itself: its standard error in a log file, the first line it
prints (a pty path, an address) awaited, and stopped after the test however it went."""

from __future__ import annotations

import selectors
import signal
import subprocess
import time
from pathlib import Path
from typing import Dict, List, Optional


class LoggedProcess:
    # How stop() asks the program to end before it is killed.
    stop_signal = signal.SIGTERM

    def __init__(self, command: List[str], log: Path,
                 env: Optional[Dict[str, str]] = None) -> None:
        self.log = log
        self._log_file = open(log, "w")
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self._log_file,
                                        text=True, env=env)

    def first_line(self, deadline: float, prefix: str, missing: str) -> str:
        """The first line of output that begins with prefix, without it; stops the program and
        raises RuntimeError (missing, and what it wrote on standard error) when none comes."""
        assert self.process.stdout is not None
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while time.monotonic() < deadline:
                if selector.select(timeout=0.5):
                    line = self.process.stdout.readline().strip()
                    if line and line.startswith(prefix):
                        return line[len(prefix):]
                    if not line:
                        break
                if self.process.poll() is not None:
                    break
        self.stop()
        raise RuntimeError(f"{missing}: {self.stderr()}")

    def stderr(self) -> str:
        if not self._log_file.closed:
            self._log_file.flush()
        return self.log.read_text()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(self.stop_signal)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout:
            self.process.stdout.close()
        self._log_file.close()
