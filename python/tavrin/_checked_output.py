"""A text stream whose every line is flushed and checked: standard output and the CSV log, so
that a write that fails ends a run with a sentence instead of losing readings unnoticed."""

from __future__ import annotations

import errno
import os
from typing import Optional


class CheckedOutput:
    """A text stream whose every line is flushed and checked; the first failure is kept."""

    def __init__(self, stream, name: str) -> None:
        self.stream, self.name = stream, name
        self.error: Optional[OSError] = None

    def line(self, text: str) -> bool:
        if self.error is not None or self.stream is None:
            return False
        try:
            self.stream.write(text + "\n")
            self.stream.flush()
        except OSError as error:
            self.error = error
            return False
        return True

    @property
    def failed(self) -> bool:
        return self.error is not None

    @property
    def broken_pipe(self) -> bool:
        return self.error is not None and self.error.errno == errno.EPIPE

    def failure(self) -> str:
        error = self.error
        reason = os.strerror(error.errno) if error and error.errno else str(error)
        return f"cannot write {self.name}: {reason}"

    def close(self) -> bool:
        if self.stream is not None:
            stream, self.stream = self.stream, None
            try:
                stream.close()
            except OSError as error:
                self.error = self.error or error
        return self.error is None
