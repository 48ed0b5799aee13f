"""python -m tavrin: list the ports, or measure, with the package's own Meter."""

from __future__ import annotations

import argparse
import os
import sys
from datetime import datetime
from typing import List, Optional

from . import (LibraryNotFoundError, Meter, MissingFunctionError, TavrinError, TavrinTimeoutError,
               port_names, serial_devices)
from .ports import describe


def _ports(_: argparse.Namespace) -> int:
    devices = serial_devices()
    print("Serial devices:" if devices else "Serial devices: none found")
    for device in devices:
        print(f"  {describe(device)}")
    print("Port numbers:")
    for name in port_names():
        absent = "" if "://" in name.device or os.path.exists(name.device) else ", absent"
        print(f"  {name.number}: {name.device} ({name.source}{absent})")
    return 0


def _measure(args: argparse.Namespace) -> int:
    meter = Meter(port=args.port, device=args.device, baud=args.baud, timeout=args.timeout,
                  block_check=not args.no_block_check, group=args.group, address=args.address,
                  reset=args.reset)
    with meter:
        for reading in meter.readings(count=args.count, interval=args.interval):
            stamp = datetime.now().isoformat(sep=" ", timespec="milliseconds")
            print(f"{stamp}  {reading}", flush=True)
    return 0


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m tavrin", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("ports", help="the serial devices present and what ports 1..8 open") \
        .set_defaults(run=_ports)
    measure = commands.add_parser("measure", help="start, read at an interval, stop")
    where = measure.add_mutually_exclusive_group()
    where.add_argument("port", nargs="?", type=int, help="port number 1..8 (default 1)")
    where.add_argument("--device", help="the device to open, e.g. /dev/ttyUSB0")
    measure.add_argument("--baud", type=int, default=9600)
    measure.add_argument("--timeout", type=float, default=1.0, help="seconds (default 1)")
    measure.add_argument("--group", type=int, default=1)
    measure.add_argument("--address", type=int, default=1)
    measure.add_argument("--no-block-check", action="store_true")
    measure.add_argument("--reset", action="store_true", help="send *RST after opening")
    measure.add_argument("--count", type=int, default=None, help="readings (default: until Ctrl-C)")
    measure.add_argument("--interval", type=float, default=1.0, help="seconds between readings")
    measure.set_defaults(run=_measure)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    try:
        return args.run(args)
    except TavrinError as error:
        detail = error.detail
        if isinstance(error, TavrinTimeoutError) and args.command == "measure":
            detail = (f"time-out {args.timeout:g} s, group {args.group}, address {args.address}, "
                      f"{args.baud} baud")
        print(f"tavrin: {error.message}" + (f" ({detail})" if detail else ""), file=sys.stderr)
        return 1
    except (LibraryNotFoundError, MissingFunctionError) as error:
        print(f"tavrin: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
