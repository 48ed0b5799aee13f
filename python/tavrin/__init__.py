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

__version__ = "1.8.0"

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
