"""Signals during a run: the first one ends it cleanly after the exchange in progress, a second
one ends the process at once."""

from __future__ import annotations

import math
import os
import signal
import threading
from datetime import datetime
from typing import Optional

from ._timestamps import now
from .named_meter import NamedMeter


class InterruptWatch:
    """SIGINT, SIGTERM and SIGHUP end a run cleanly: a line on stderr at once, the exchange under
    way finishes (in the worker thread), then ABORT and close. A second signal quits at once.
    SIGPIPE stays ignored (Python's default): a closed output shows as EPIPE on the write."""

    WATCHED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self, timeout: float) -> None:
        most = max(1, math.ceil(6.0 * timeout))
        clear = "\r\033[K" if os.isatty(2) else ""
        self.notice = (f"{clear}tavrin: stopping: finishing the exchange in progress "
                       f"(up to {most} s)\n").encode()
        self.event = threading.Event()
        self.signal_number = 0
        self.when: Optional[datetime] = None
        self.quit_fd = -1
        self.quit_mark = b""
        # What a quit at once says on stderr: what it leaves behind.
        self.quit_notice = b"tavrin: quit at once: the meter was not stopped\n"
        self.named: Optional[NamedMeter] = None  # its simulator goes with a quit at once
        self._old = {}

    def __enter__(self) -> "InterruptWatch":
        for number in self.WATCHED:
            self._old[number] = signal.signal(number, self._on_signal)
        return self

    def __exit__(self, *exc) -> None:
        for number, handler in self._old.items():
            signal.signal(number, handler)

    def _on_signal(self, number: int, _frame) -> None:
        if self.signal_number:
            if self.quit_fd >= 0:
                _write_quietly(self.quit_fd, self.quit_mark)
            _write_quietly(2, self.quit_notice)
            sim = self.named.sim if self.named is not None else None
            if sim is not None:
                sim.process.kill()  # its own session: it would outlive this process
            os._exit(128 + number)
        self.when = now()
        self.signal_number = number
        _write_quietly(2, self.notice)
        self.event.set()

    @property
    def interrupted(self) -> bool:
        return self.signal_number != 0


def _write_quietly(fd: int, data: bytes) -> None:
    try:
        os.write(fd, data)
    except OSError:
        pass


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"
