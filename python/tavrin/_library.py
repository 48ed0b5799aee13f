"""Finding and loading the driver library through ctypes."""

from __future__ import annotations

import collections
import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Callable, Deque, Optional

MAX_BYTE = 256
ENV_VARIABLE = "TAVRIN_LIBRARY"

if sys.platform == "win32":
    _FILE_NAMES = ("tavrin.dll",)
    _SYSTEM_NAMES = ("tavrin.dll",)
else:
    _FILE_NAMES = ("libtavrin.so", "libtavrin.so.1")
    _SYSTEM_NAMES = ("libtavrin.so.1", "libtavrin.so")

class DriverLock:
    """The lock around every call into the driver, whichever thread and whichever meter it is
    for (the driver keeps process-wide state and takes no locks). It is re-entrant, and work
    that must not run inside another driver call, such as the close of a meter that a garbage
    collection finalises in the middle of ``Meter.open()``, waits with ``run_when_free`` until
    no call holds the lock: it runs as the outermost holder lets go, or when the lock is next
    taken."""

    def __init__(self) -> None:
        self._lock = threading.RLock()
        self._owner: Optional[int] = None
        self._depth = 0
        self._waiting: Deque[Callable[[], None]] = collections.deque()

    def __enter__(self) -> "DriverLock":
        self._lock.acquire()
        self._depth += 1
        if self._depth == 1:
            self._owner = threading.get_ident()
            self._run_waiting()
        return self

    def __exit__(self, *exc_info: object) -> None:
        try:
            if self._depth == 1:
                self._run_waiting()
        finally:
            self._depth -= 1
            if self._depth == 0:
                self._owner = None
            self._lock.release()
        # Work queued by another thread just before the release.
        if self._waiting and self._owner is None and self._lock.acquire(blocking=False):
            self._lock.release()
            with self:
                pass

    def held_here(self) -> bool:
        """True while the calling thread holds the lock."""
        return self._owner == threading.get_ident()

    def run_when_free(self, work: Callable[[], None]) -> None:
        """Runs work now when no call holds the lock, else when the lock is free again. Never
        inside a call of this thread; failures of the work are not raised."""
        self._waiting.append(work)
        if self.held_here() or not self._lock.acquire(blocking=False):
            return
        self._lock.release()
        with self:
            pass

    def _run_waiting(self) -> None:
        while self._waiting:
            work = self._waiting.popleft()
            try:
                work()
            except Exception:
                pass


lock = DriverLock()


class LibraryNotFoundError(OSError):
    """The driver library could not be found or loaded."""


def _load(path: str) -> ctypes.CDLL:
    # The 32-bit DLL uses stdcall; WinDLL is the loader for that convention.
    loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL  # type: ignore[attr-defined]
    return loader(path)


def _from_environment(value: str) -> ctypes.CDLL:
    path = Path(value)
    if path.is_dir():
        for name in _FILE_NAMES:
            if (path / name).is_file():
                return _load(str(path / name))
        raise LibraryNotFoundError(f"{ENV_VARIABLE}={value}: no {' or '.join(_FILE_NAMES)} in it")
    try:
        return _load(str(path))
    except OSError as error:
        raise LibraryNotFoundError(f"{ENV_VARIABLE}={value}: {error}") from error


def _find() -> ctypes.CDLL:
    value = os.environ.get(ENV_VARIABLE)
    if value:
        # An explicit choice never falls back to another copy of the library.
        return _from_environment(value)
    here = Path(__file__).resolve().parent
    for name in _FILE_NAMES:
        if (here / name).is_file():
            return _load(str(here / name))
    failures = []
    for name in _SYSTEM_NAMES:
        try:
            return _load(name)
        except OSError as error:
            failures.append(str(error))
    raise LibraryNotFoundError(
        f"the tavrin library was not found: set {ENV_VARIABLE} to its path, put it next to the "
        f"package ({here}) or on the system's library path ({'; '.join(failures)})"
    )


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    c_int, c_char_p, c_double = ctypes.c_int, ctypes.c_char_p, ctypes.c_double
    signatures = {
        "tavrin_init": [c_int, c_int, c_double, c_int, c_int, c_int, c_int, ctypes.POINTER(c_int)],
        "tavrin_close": [c_int],
        "tavrin_send_scpi": [c_int, c_char_p],
        "tavrin_receive_scpi": [c_int, c_char_p, c_char_p],
        "tavrin_meas_start": [c_int],
        "tavrin_meas_read": [c_int, ctypes.POINTER(c_double), c_char_p],
        "tavrin_meas_stop": [c_int],
        "tavrin_serial_set_device": [c_int, c_char_p],
    }
    for name, arguments in signatures.items():
        function = getattr(lib, name)
        function.argtypes = arguments
        function.restype = c_int
    return lib


_library: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded driver, its functions declared; loaded on first use."""
    global _library
    with lock:
        if _library is None:
            _library = _declare(_find())
        return _library
