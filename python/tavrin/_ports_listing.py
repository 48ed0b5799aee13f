"""The lines of `tavrin ports`: the serial devices present (from sysfs) and the device each port
1..8 opens, as the tool prints them."""

from __future__ import annotations

import os
from typing import List

from .ports import port_names, ports


def _presence(device: str) -> str:
    if "://" in device:
        return "network"
    return "present" if os.path.exists(device) else "missing"


def ports_lines(sys_root: str = "/sys", dev_root: str = "/dev") -> List[str]:
    lines = ["Serial devices:"]
    devices = ports(sys_root, dev_root)
    if not devices:
        lines.append("  (none found)")
    for device in devices:
        lines.append(f"  {device.path:<14} {device.description}")
        lines.extend(f"  {'':<14} {link}" for link in device.by_id)
        about = [f"driver {device.driver}"] if device.driver else []
        if device.latency_timer_ms is not None:
            about.append(f"latency timer {device.latency_timer_ms} ms")
        if about:
            lines.append(f"  {'':<14} {', '.join(about)}")
        if device.latency_warning:
            lines.append(f"  {'':<14} warning: the adapter holds received bytes up to "
                         f"{device.latency_timer_ms} ms, and every exchange waits for it; lower "
                         "it with:")
            lines.append(f"  {'':<14}   echo 1 | sudo tee {device.latency_timer_path}")
    lines.append("Ports of the driver (tavrin_serial_set_device, else TAVRIN_COM<n>, else the "
                 "default):")
    for entry in port_names():
        variable = f"TAVRIN_COM{entry.number}"
        source = variable if os.environ.get(variable) else "default"
        lines.append(f"  port {entry.number}  {entry.device:<24} {source:<12} "
                     f"{_presence(entry.device)}")
    return lines
