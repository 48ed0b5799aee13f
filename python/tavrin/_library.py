"""Finding and loading the driver library through ctypes: the one place that knows the two
libraries apart.

``libtavrin.so`` (Linux) has the seven functions of ``tavrin.h`` and the extras of
``tavrin_serial.h``; ``tavrin.dll`` (32-bit Windows, ``__stdcall``) exports the seven functions
only. The rest of the package calls the seven through :func:`library` and names a port's device
through :func:`name_device`, which works with either.
"""

from __future__ import annotations

import collections
import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Callable, Deque, Dict, List, Optional, Tuple

from .errors import check

MAX_BYTE = 256
ENV_VARIABLE = "TAVRIN_LIBRARY"
SERIAL_UNKNOWN_PORT = -101
SERIAL_BAD_NAME = -113
# The longest device name the driver keeps for a port (its buffer holds one byte more).
DEVICE_NAME_MAX = 511
# The longest SCPI message a frame takes, as tavrin.h's TAVRIN_MAX_MESSAGE_CHECKED/_UNCHECKED.
MAX_MESSAGE_CHECKED = 244
MAX_MESSAGE_UNCHECKED = 245


def max_message(block_check: bool) -> int:
    """The longest SCPI message a frame takes with the block check on or off."""
    return MAX_MESSAGE_CHECKED if block_check else MAX_MESSAGE_UNCHECKED


_c_int, _c_char_p, _c_double = ctypes.c_int, ctypes.c_char_p, ctypes.c_double
# The seven functions of tavrin.h: a library without any one of them is not the driver.
REQUIRED: Dict[str, List[type]] = {
    "tavrin_init": [_c_int, _c_int, _c_double, _c_int, _c_int, _c_int, _c_int,
                    ctypes.POINTER(_c_int)],
    "tavrin_close": [_c_int],
    "tavrin_send_scpi": [_c_int, _c_char_p],
    "tavrin_receive_scpi": [_c_int, _c_char_p, _c_char_p],
    "tavrin_meas_start": [_c_int],
    "tavrin_meas_read": [_c_int, ctypes.POINTER(_c_double), _c_char_p],
    "tavrin_meas_stop": [_c_int],
}
# The Linux library's extras (tavrin_serial.h): declared where the library has them. What needs
# one that the library lacks raises MissingFunctionError, unless this module can do its work
# another way (name_device, device_name).
_LINUX_ONLY = ("a function of the Linux library (libtavrin.so 1.8 or later); tavrin.dll exports "
               "only the seven functions of tavrin.h")
OPTIONAL: Dict[str, Tuple[List[type], str]] = {
    "tavrin_serial_set_device": ([_c_int, _c_char_p], _LINUX_ONLY),
    "tavrin_serial_device_name": ([_c_int, _c_char_p, _c_int], _LINUX_ONLY),
    "tavrin_serial_last_detail": ([_c_char_p, _c_int], _LINUX_ONLY),
}


def _names(platform: str) -> Tuple[Tuple[str, ...], Tuple[str, ...]]:
    """The file names to look for beside the package, and those for the system's search."""
    if platform == "win32":
        return ("tavrin.dll",), ("tavrin.dll",)
    return ("libtavrin.so", "libtavrin.so.1"), ("libtavrin.so.1", "libtavrin.so")


_get_ident = threading.get_ident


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
            self._owner = _get_ident()
            if self._waiting:
                self._run_waiting()
        return self

    def __exit__(self, *exc_info: object) -> None:
        # Every measurement passes here: the common case is kept to a few attribute updates.
        if self._depth == 1 and self._waiting:
            try:
                self._run_waiting()
            except BaseException:
                self._let_go()
                raise
        self._let_go()
        # Work queued by another thread just before the release.
        if self._waiting and self._owner is None and self._lock.acquire(blocking=False):
            self._lock.release()
            with self:
                pass

    def _let_go(self) -> None:
        self._depth -= 1
        if self._depth == 0:
            self._owner = None
        self._lock.release()

    def held_here(self) -> bool:
        """True while the calling thread holds the lock."""
        return self._owner == _get_ident()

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


class MissingFunctionError(OSError):
    """The loaded driver library lacks a function that this call needs; the message says why."""


def _loader(platform: str) -> Callable[[str], ctypes.CDLL]:
    # The 32-bit DLL uses stdcall; WinDLL is the loader for that convention.
    return ctypes.WinDLL if platform == "win32" else ctypes.CDLL  # type: ignore[attr-defined]


def _load(path: str, platform: str) -> ctypes.CDLL:
    try:
        return _loader(platform)(path)
    except OSError as error:
        if platform == "win32" and sys.maxsize > 2**32:
            raise OSError(f"{error} (tavrin.dll is 32-bit: it needs a 32-bit Python)") from error
        raise


def _from_environment(value: str, platform: str) -> ctypes.CDLL:
    path = Path(value)
    if path.is_dir():
        file_names = _names(platform)[0]
        for name in file_names:
            if (path / name).is_file():
                return _load(str(path / name), platform)
        raise LibraryNotFoundError(f"{ENV_VARIABLE}={value}: no {' or '.join(file_names)} in it")
    try:
        return _load(str(path), platform)
    except OSError as error:
        raise LibraryNotFoundError(f"{ENV_VARIABLE}={value}: {error}") from error


def _find(platform: str) -> ctypes.CDLL:
    value = os.environ.get(ENV_VARIABLE)
    if value:
        # An explicit choice never falls back to another copy of the library.
        return _from_environment(value, platform)
    file_names, system_names = _names(platform)
    here = Path(__file__).resolve().parent
    for name in file_names:
        if (here / name).is_file():
            return _load(str(here / name), platform)
    failures = []
    for name in system_names:
        try:
            return _load(name, platform)
        except OSError as error:
            failures.append(str(error))
    raise LibraryNotFoundError(
        f"the tavrin library was not found: set {ENV_VARIABLE} to its path, put it next to the "
        f"package ({here}) or on the system's library path ({'; '.join(failures)})"
    )


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    missing = [name for name in REQUIRED if not hasattr(lib, name)]
    if missing:
        raise LibraryNotFoundError(
            f"{lib._name} is not the tavrin driver: it lacks {', '.join(missing)}")
    declared = {name: arguments for name, arguments in REQUIRED.items()}
    declared.update({name: arguments for name, (arguments, _) in OPTIONAL.items()
                     if hasattr(lib, name)})
    for name, arguments in declared.items():
        function = getattr(lib, name)
        function.argtypes = arguments
        function.restype = _c_int
    return lib


def load(platform: Optional[str] = None) -> ctypes.CDLL:
    """Finds and loads the driver for ``platform`` (this one by default), its functions
    declared. :func:`library` keeps the one the package uses."""
    platform = platform or sys.platform
    lib = _declare(_find(platform))
    lib._tavrin_platform = platform  # whose default device names device_name() gives
    return lib


_library: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded driver, its functions declared; loaded on first use."""
    global _library
    with lock:
        if _library is None:
            _library = load()
        return _library


def has(name: str) -> bool:
    """Whether the loaded driver has the optional function ``name`` (tavrin_serial.h)."""
    return name in OPTIONAL and hasattr(library(), name)


def function(name: str) -> Callable[..., int]:
    """An optional function of the loaded driver (see OPTIONAL); MissingFunctionError when the
    library lacks it."""
    lib = library()
    if not has(name):
        loaded = getattr(lib, "_name", "the tavrin library")
        raise MissingFunctionError(f"{loaded} has no {name}: {OPTIONAL[name][1]}")
    return getattr(lib, name)


# The values TAVRIN_COM<n> had before this package named port n through it.
_environment_before: Dict[int, Optional[str]] = {}


def name_device(port: int, device: Optional[str]) -> int:
    """Names the device that ``port`` opens from its next open on; None gives it back its
    default. Returns the driver's status (0, -101 for a port outside 1..8, -113 for a name too
    long).

    With libtavrin.so through tavrin_serial_set_device. tavrin.dll does not export it: there the
    name goes into this process's TAVRIN_COM<port>, which the DLL reads when the port opens, and
    None puts back what the variable held before.
    """
    with lock:
        lib = library()
        encoded = None if device is None else os.fsencode(device)
        if has("tavrin_serial_set_device"):
            return lib.tavrin_serial_set_device(port, encoded)
        if not 1 <= port <= 8:
            return SERIAL_UNKNOWN_PORT
        if encoded is not None and len(encoded) > DEVICE_NAME_MAX:
            return SERIAL_BAD_NAME
        variable = f"TAVRIN_COM{port}"
        if encoded:
            _environment_before.setdefault(port, os.environ.get(variable))
            os.environ[variable] = os.fsdecode(encoded)
        elif port in _environment_before:
            before = _environment_before.pop(port)
            if before is None:
                os.environ.pop(variable, None)
            else:
                os.environ[variable] = before
        return 0


def device_name(port: int) -> str:
    """The device that ``port`` opens now, as the driver names it.

    With libtavrin.so through tavrin_serial_device_name. tavrin.dll cannot say, but it has no
    other source than TAVRIN_COM<port> (where name_device puts a name too) and its default, so
    the answer is worked out here as the DLL works it out. Raises the driver's status as an
    error for a port outside 1..8, and MissingFunctionError for a library that names devices in
    a way of its own yet cannot say which (an early libtavrin.so).
    """
    with lock:
        if has("tavrin_serial_device_name") or has("tavrin_serial_set_device"):
            device_name_of = function("tavrin_serial_device_name")
            length = device_name_of(port, None, 0)
            if length < 0:
                check(length)
            name = ctypes.create_string_buffer(length + 1)
            device_name_of(port, name, len(name))
            return os.fsdecode(name.value)
        if not 1 <= port <= 8:
            check(SERIAL_UNKNOWN_PORT)
        value = os.environ.get(f"TAVRIN_COM{port}", "")
        if value and len(os.fsencode(value)) > DEVICE_NAME_MAX:
            check(SERIAL_BAD_NAME)  # the DLL refuses to open it
        if value:
            return value
        if getattr(library(), "_tavrin_platform", sys.platform) == "win32":
            return f"\\\\.\\COM{port}"
        return f"/dev/ttyS{port - 1}"
