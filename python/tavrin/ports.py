"""What the numbered ports open, and which serial devices the machine has."""

from __future__ import annotations

import glob
import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Tuple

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



# The kernel's UART types (the "type" attribute of a ttyS), as `tavrin ports` names them.
_UART_TYPES = ("", "8250", "16450", "16550", "16550A", "Cirrus", "16650", "16650V2", "16750",
               "Startech", "16C950", "16654", "16850", "RSA", "NS16550A")
_TTY_PREFIXES = ("ttyS", "ttyUSB", "ttyACM")
# Above this a USB adapter holds received bytes back long enough to slow every exchange.
MOST_LATENCY_MS = 1


@dataclass(frozen=True)
class SerialPort:
    """A serial device as ``tavrin ports`` shows it.

    ``description`` is the tool's text ("UART 16550A", "USB 0403:6001, FTDI, ..."); ``usb``
    holds idVendor, idProduct, manufacturer, product and serial where sysfs has them;
    ``driver`` is the kernel driver bound to the device; ``latency_timer_ms`` the USB
    adapter's latency timer and ``latency_timer_path`` the file that sets it."""

    path: str
    description: str
    by_id: Tuple[str, ...] = ()
    usb: Dict[str, str] = field(default_factory=dict)
    driver: Optional[str] = None
    latency_timer_ms: Optional[int] = None
    latency_timer_path: Optional[str] = None
    has_node: bool = True

    @property
    def usb_id(self) -> Optional[str]:
        """"0403:6001" for a USB adapter, else None."""
        if "idVendor" not in self.usb:
            return None
        return f"{self.usb['idVendor']}:{self.usb.get('idProduct', '????')}"

    @property
    def latency_warning(self) -> Optional[str]:
        """What the tool warns about a latency timer above 1 ms, with the command that lowers
        it; None when there is nothing to warn about."""
        if self.latency_timer_ms is None or self.latency_timer_ms <= MOST_LATENCY_MS:
            return None
        return (f"the adapter holds received bytes up to {self.latency_timer_ms} ms, and every "
                f"exchange waits for it; lower it with: echo 1 | sudo tee "
                f"{self.latency_timer_path}")


def _first_line(path: Path) -> Optional[str]:
    try:
        with open(path) as f:
            return f.readline().rstrip("\n ")
    except OSError:
        return None


def _tty_kind(name: str) -> Optional[Tuple[int, int]]:
    for index in reversed(range(len(_TTY_PREFIXES))):
        prefix = _TTY_PREFIXES[index]
        digits = name[len(prefix):]
        if name.startswith(prefix) and digits:
            return (index, int(digits)) if digits.isdigit() else None
    return None


def _uart_description(tty_dir: Path) -> str:
    # Read as strtol reads it, as the tool does: leading blanks and a sign, then digits.
    match = re.match(r"\s*[+-]?\d+", _first_line(tty_dir / "type") or "")
    number = int(match.group(0)) if match else 0
    if number <= 0:
        return ""
    return f"UART {_UART_TYPES[number]}" if number < len(_UART_TYPES) else f"UART type {number}"


def _usb_of(tty_dir: Path, sys_root: Path) -> Dict[str, str]:
    top = sys_root.resolve()
    try:
        folder = (tty_dir / "device").resolve(strict=True)
    except OSError:
        return {}
    while len(str(folder)) > len(str(top)):
        if _first_line(folder / "idVendor") is not None:
            found = {}
            for attribute in _USB_ATTRIBUTES:
                value = _first_line(folder / attribute)
                if value is not None:
                    found[attribute] = value
            return found
        folder = folder.parent
    return {}


def _usb_description(usb: Dict[str, str]) -> str:
    if "idVendor" not in usb:
        return ""
    text = f"USB {usb['idVendor']}:{usb.get('idProduct', '????')}"
    for attribute in ("manufacturer", "product"):
        if attribute in usb:
            text += f", {usb[attribute]}"
    if "serial" in usb:
        text += f", serial {usb['serial']}"
    return text


def _driver_of(tty_dir: Path) -> Optional[str]:
    try:
        return (tty_dir / "device" / "driver").resolve(strict=True).name
    except OSError:
        return None


def _by_id_links(dev_root: str) -> Dict[str, List[str]]:
    links: Dict[str, List[str]] = {}
    folder = f"{dev_root}/serial/by-id"
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return links
    for name in names:
        try:
            target = os.readlink(f"{folder}/{name}")
        except OSError:
            continue
        links.setdefault(os.path.basename(target), []).append(f"{folder}/{name}")
    return links


def ports(sys_root: str = "/sys", dev_root: str = "/dev") -> List[SerialPort]:
    """The serial devices of the machine as ``tavrin ports`` lists them: ttyS with a UART
    behind it, ttyUSB and ttyACM, in numeric order, each with its stable names under
    /dev/serial/by-id, what USB says about it, its driver and a USB adapter's latency timer.
    The roots let a test show a machine it made up."""
    sys_path, dev_path = Path(sys_root), Path(dev_root)
    class_dir = sys_path / "class" / "tty"
    try:
        names = os.listdir(class_dir)
    except OSError:
        return []
    by_id = _by_id_links(dev_root)
    found = []
    for name in names:
        kind = _tty_kind(name)
        if kind is None:
            continue
        tty_dir = class_dir / name
        usb: Dict[str, str] = {}
        latency, latency_path = None, None
        if kind[0] == 0:
            description = _uart_description(tty_dir)
            if not description:
                continue  # the 8250 driver registers ttyS ports whether or not a UART answers
        else:
            usb = _usb_of(tty_dir, sys_path)
            description = _usb_description(usb)
            latency_path = f"{sys_root}/bus/usb-serial/devices/{name}/latency_timer"
            text = _first_line(Path(latency_path))
            latency = int(text) if text and text.isdigit() else None
        has_node = (dev_path / name).exists()
        if not has_node:
            description += " (no device node)"
        found.append((kind, SerialPort(
            f"{dev_root}/{name}", description, tuple(by_id.get(name, ())), usb,
            _driver_of(tty_dir), latency, latency_path if latency is not None else None,
            has_node)))
    return [port for _, port in sorted(found, key=lambda item: item[0])]
