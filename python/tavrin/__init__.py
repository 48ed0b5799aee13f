"""Driver for the tavrin micro-ohmmeter on an RS-232 line, over the C library through ctypes.

    import tavrin
    with tavrin.Meter(device="/dev/ttyUSB0") as meter:
        meter.start()
        print(meter.measure())

Every non-zero status of the driver raises a TavrinError (``.code``, ``.message``); its
subclasses group the failures a script wants to catch. Overrange is a Reading, not an error.
"""

from ._library import LibraryNotFoundError, MissingFunctionError, library
from ._messages import MESSAGES, Message
from .errors import (
    ArgumentError,
    PortError,
    ProtocolError,
    RefusedError,
    StateError,
    TavrinError,
    TavrinTimeoutError,
)
from .meter import Meter, Reading, serial_detail
from .ports import PortName, SerialDevice, SerialPort, port_names, ports, serial_devices



def _version() -> str:
    """The project's version: written into the package by the build (CMake's staged package,
    setup.py's build), else read from CMakeLists.txt's project() when this is the source tree."""
    try:
        from ._version import version

        return version
    except ImportError:
        pass
    import re
    from pathlib import Path

    project = Path(__file__).resolve().parents[2] / "CMakeLists.txt"
    try:
        found = re.search(r"project\(\s*tavrin\s+VERSION\s+([0-9.]+)", project.read_text())
    except OSError:
        found = None
    return found.group(1) if found else "0+unknown"


__version__ = _version()

__all__ = [
    "ArgumentError",
    "LibraryNotFoundError",
    "MESSAGES",
    "Message",
    "Meter",
    "MissingFunctionError",
    "PortError",
    "PortName",
    "ProtocolError",
    "Reading",
    "RefusedError",
    "SerialDevice",
    "SerialPort",
    "StateError",
    "TavrinError",
    "TavrinTimeoutError",
    "library",
    "port_names",
    "ports",
    "serial_devices",
    "serial_detail",
]
