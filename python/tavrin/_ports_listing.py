"""The lines of `tavrin ports`: the serial devices present (from sysfs) and the device each port
1..8 opens, as the tool prints them."""

from __future__ import annotations

import os
import re
from pathlib import Path
from typing import List, Optional, Tuple

from .ports import port_names

# Port types of the kernel's serial core (the "type" attribute of a ttyS); 0 is no UART.
_UART_TYPES = ("", "8250", "16450", "16550", "16550A", "Cirrus", "16650", "16650V2", "16750",
               "Startech", "16C950", "16654", "16850", "RSA", "NS16550A")
_PREFIXES = ("ttyS", "ttyUSB", "ttyACM")


def _read_line(path: str) -> Optional[str]:
    try:
        with open(path) as f:
            line = f.readline()
    except OSError:
        return None
    return line.rstrip("\n ") if line else None


def _entries(folder: str) -> List[str]:
    try:
        return [name for name in os.listdir(folder) if not name.startswith(".")]
    except OSError:
        return []


def _classify(name: str) -> Optional[Tuple[int, int]]:
    """(prefix index, number) for ttyUSB3, so that ttyS2 sorts before ttyS10."""
    for index in reversed(range(len(_PREFIXES))):
        prefix = _PREFIXES[index]
        if name.startswith(prefix) and len(name) > len(prefix):
            digits = name[len(prefix):]
            return (index, int(digits)) if re.fullmatch(r"[0-9]+", digits) else None
    return None


def _uart(tty_dir: str) -> str:
    text = _read_line(f"{tty_dir}/type")
    if text is None:
        return ""
    match = re.match(r"\s*[+-]?\d+", text)
    number = int(match.group(0)) if match else 0
    if number <= 0:
        return ""
    return f"UART {_UART_TYPES[number]}" if number < len(_UART_TYPES) else f"UART type {number}"


def _usb(tty_dir: str, sys_root: str) -> str:
    """Vendor and product id, maker, product and serial number of the USB device above a tty."""
    if not os.path.exists(f"{tty_dir}/device"):
        return ""
    folder = os.path.realpath(f"{tty_dir}/device")
    top = os.path.realpath(sys_root) if os.path.exists(sys_root) else "/"
    while len(folder) > len(top):
        vendor = _read_line(f"{folder}/idVendor")
        if vendor is not None:
            text = f"USB {vendor}:{_read_line(f'{folder}/idProduct') or '????'}"
            for attribute in ("manufacturer", "product"):
                value = _read_line(f"{folder}/{attribute}")
                if value is not None:
                    text += f", {value}"
            serial = _read_line(f"{folder}/serial")
            if serial is not None:
                text += f", serial {serial}"
            return text
        folder = folder[:folder.rfind("/")]
    return ""


def _devices(sys_root: str, dev_root: str) -> List[Tuple[str, str, List[str]]]:
    class_dir = f"{sys_root}/class/tty"
    found = []
    for name in _entries(class_dir):
        kind = _classify(name)
        if kind is None:
            continue
        tty_dir = f"{class_dir}/{name}"
        if kind[0] == 0:
            # The 8250 driver registers ttyS ports whether or not a UART answers there.
            description = _uart(tty_dir)
            if not description:
                continue
        else:
            description = _usb(tty_dir, sys_root)
        if not os.path.exists(f"{dev_root}/{name}"):
            description += " (no device node)"
        found.append((kind, name, description))
    found.sort(key=lambda entry: entry[0])
    by_id_dir = f"{dev_root}/serial/by-id"
    devices = []
    for _, name, description in found:
        links = []
        for link in _entries(by_id_dir):
            try:
                target = os.readlink(f"{by_id_dir}/{link}")
            except OSError:
                continue
            if target.rsplit("/", 1)[-1] == name:
                links.append(f"{by_id_dir}/{link}")
        devices.append((name, description, sorted(links)))
    return devices


def _presence(device: str) -> str:
    if "://" in device:
        return "network"
    return "present" if os.path.exists(device) else "missing"


def ports_lines(sys_root: str = "/sys", dev_root: str = "/dev") -> List[str]:
    lines = ["Serial devices:"]
    devices = _devices(sys_root, dev_root)
    if not devices:
        lines.append("  (none found)")
    for name, description, links in devices:
        lines.append(f"  {f'{dev_root}/{name}':<14} {description}")
        lines.extend(f"  {'':<14} {link}" for link in links)
    lines.append("Ports of the driver (tavrin_serial_set_device, else TAVRIN_COM<n>, else the "
                 "default):")
    for entry in port_names():
        variable = f"TAVRIN_COM{entry.number}"
        source = variable if os.environ.get(variable) else "default"
        lines.append(f"  port {entry.number}  {entry.device:<24} {source:<12} "
                     f"{_presence(entry.device)}")
    return lines
