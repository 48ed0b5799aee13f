"""What the numbered ports open, and which serial devices the machine has."""

from __future__ import annotations

import glob
import os
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Tuple

from . import _library
from .meter import PORTS, _meters_on, _named_ports


@dataclass(frozen=True)
class PortName:
    """Port ``number`` opens ``device``; ``source`` says why: ``"open meter"`` (named by a
    Meter of this process), ``"TAVRIN_COM<n>"`` or ``"default"``."""

    number: int
    device: str
    source: str


@dataclass(frozen=True)
class SerialDevice:
    """A serial device of the machine, with its stable names and what USB says about it."""

    path: str
    by_id: Tuple[str, ...] = ()
    usb: Dict[str, str] = field(default_factory=dict)


def device_name(number: int) -> str:
    """The device that port ``number`` opens now, as the driver names it (tavrin.dll too)."""
    return _library.device_name(number)


def port_names() -> List[PortName]:
    """The device each port number 1..8 opens, in the driver's order of precedence."""
    names = []
    for number in PORTS:
        device = device_name(number)
        meters = _meters_on(number)
        variable = f"TAVRIN_COM{number}"
        if number in _named_ports and meters and meters[0].device is not None:
            source = "open meter"
        elif os.environ.get(variable) == device:
            source = variable
        else:
            source = "default"
        names.append(PortName(number, device, source))
    return names


def _is_real_uart(name: str) -> bool:
    # Every ttyS<n> exists as a node; only those with a UART behind them have a non-zero type.
    try:
        return Path(f"/sys/class/tty/{name}/type").read_text().strip() not in ("", "0")
    except OSError:
        return False


_USB_ATTRIBUTES = ("idVendor", "idProduct", "manufacturer", "product", "serial")


def _usb_attributes(name: str) -> Dict[str, str]:
    """Vendor and product id, maker, product and serial number of a USB adapter, from sysfs."""
    try:
        node = Path(f"/sys/class/tty/{name}/device").resolve()
    except OSError:
        return {}
    for folder in (node, *node.parents):
        if (folder / "idVendor").is_file():
            found = {}
            for attribute in _USB_ATTRIBUTES:
                try:
                    found[attribute] = (folder / attribute).read_text().strip()
                except OSError:
                    pass
            return found
    return {}


def serial_devices(dev: str = "/dev") -> List[SerialDevice]:
    """The serial devices present: ttyS with a UART behind it, ttyUSB, ttyACM (Linux)."""
    if sys.platform != "linux":
        return []
    by_id: Dict[str, List[str]] = {}
    for link in sorted(glob.glob(os.path.join(dev, "serial", "by-id", "*"))):
        by_id.setdefault(os.path.realpath(link), []).append(link)
    found = []
    for pattern in ("ttyS*", "ttyUSB*", "ttyACM*"):
        for path in sorted(glob.glob(os.path.join(dev, pattern)), key=_natural):
            name = os.path.basename(path)
            if name.startswith("ttyS") and not _is_real_uart(name):
                continue
            found.append(SerialDevice(path, tuple(by_id.get(os.path.realpath(path), ())),
                                      _usb_attributes(name)))
    return found


def _natural(path: str) -> Tuple[str, int]:
    stem = path.rstrip("0123456789")
    digits = path[len(stem):]
    return (stem, int(digits) if digits else -1)


def describe(device: SerialDevice) -> str:
    """One line for a device: its path, stable names and USB description."""
    parts = [device.path]
    parts.extend(device.by_id)
    usb = device.usb
    if usb:
        ids = f"{usb.get('idVendor', '?')}:{usb.get('idProduct', '?')}"
        words = " ".join(usb[key] for key in ("manufacturer", "product") if key in usb)
        serial = f"serial {usb['serial']}" if "serial" in usb else ""
        parts.append(" ".join(part for part in (ids, words, serial) if part))
    return "  ".join(parts)

