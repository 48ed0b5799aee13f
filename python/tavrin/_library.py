"""Finding and loading the driver library through ctypes."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Callable, Dict, Optional

MAX_BYTE = 256
ENV_VARIABLE = "TAVRIN_LIBRARY"

if sys.platform == "win32":
    _FILE_NAMES = ("tavrin.dll",)
    _SYSTEM_NAMES = ("tavrin.dll",)
else:
    _FILE_NAMES = ("libtavrin.so", "libtavrin.so.1")
    _SYSTEM_NAMES = ("libtavrin.so.1", "libtavrin.so")

# The driver keeps process-wide state and takes no locks: every call into it goes through this
# lock, whichever thread and whichever meter it is for.
lock = threading.RLock()


class LibraryNotFoundError(OSError):
    """The driver library could not be found or loaded."""


class MissingFunctionError(OSError):
    """The loaded driver library lacks a function that this call needs; the message says why."""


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
    _missing.clear()
    for name, (arguments, reason) in _OPTIONAL_SIGNATURES.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            loaded = getattr(lib, "_name", "the tavrin library")
            _missing[name] = f"{loaded} has no {name}: {reason}"
            continue
        function.argtypes = arguments
        function.restype = c_int
    return lib


# Functions that a library may lack and still load: what needs one raises MissingFunctionError.
_LINUX_ONLY = ("a function of the Linux library (libtavrin.so 1.8 or later); tavrin.dll exports "
               "only the seven functions of tavrin.h")
_OPTIONAL_SIGNATURES = {
    "tavrin_serial_device_name": ([ctypes.c_int, ctypes.c_char_p, ctypes.c_int], _LINUX_ONLY),
    "tavrin_serial_last_detail": ([ctypes.c_char_p, ctypes.c_int], _LINUX_ONLY),
}
_missing: Dict[str, str] = {}

_library: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded driver, its functions declared; loaded on first use."""
    global _library
    with lock:
        if _library is None:
            _library = _declare(_find())
        return _library


def function(name: str) -> Callable[..., int]:
    """A function of the loaded driver that a library may lack (see _OPTIONAL_SIGNATURES)."""
    lib = library()
    if name in _missing:
        raise MissingFunctionError(_missing[name])
    return getattr(lib, name)
