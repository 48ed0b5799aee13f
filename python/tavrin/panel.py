"""python -m tavrin panel: the meter live in a browser page served by this process.

One worker thread makes every driver call; the HTTP threads hand it commands and read the state
it publishes. The page (tavrin/_panel/) is plain HTML, CSS and JavaScript served from the
package; the live stream is Server-Sent Events. This module starts the two and ties them to the
meter: the measuring state is _panel_state's (its live streams _panel_streams', its run log
_panel_log's), the HTTP side and its checks _panel_http's.
"""

from __future__ import annotations

import argparse
import fcntl
import hashlib
import os
import sys
import tempfile
import threading
from pathlib import Path
from typing import Callable, Optional

from ._exit_status import BAD_ARGUMENTS, FAILURE
from ._library import library
from ._panel_http import PanelServer, address_of, guard, make_server, parse_bind
from ._panel_state import PanelState
from ._panel_streams import Hub
from .csvlog import QUIT_MARK, CsvLog, csv_mode, interrupted_line
from .interrupts import InterruptWatch, signal_name
from .limits import Limits, parse_limits
from .named_meter import NamedMeter
from .ports import port_names


# --- one panel per meter ------------------------------------------------------------------------

class MeterLock:
    """A lock file keyed by the meter's device: its holder writes its address into it, so a
    second panel can say whose the meter is."""

    def __init__(self, key: str) -> None:
        folder = os.environ.get("XDG_RUNTIME_DIR") or tempfile.gettempdir()
        digest = hashlib.sha256(key.encode("utf-8", "replace")).hexdigest()[:16]
        self.path = Path(folder) / f"tavrin-panel-{digest}.lock"
        self.key = key
        self._fd = -1

    def acquire(self) -> Optional[str]:
        """None once held, else the holder's address (or why the lock could not be had)."""
        try:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
        except OSError as error:
            return f"unknown (cannot open the lock {self.path}: {os.strerror(error.errno)})"
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            holder = os.pread(fd, 512, 0).decode("utf-8", "replace").strip()
            os.close(fd)
            return holder or f"another panel (lock {self.path})"
        self._fd = fd
        return None

    def name_holder(self, text: str) -> None:
        os.ftruncate(self._fd, 0)
        os.pwrite(self._fd, (text + "\n").encode(), 0)

    def release(self) -> None:
        # The file stays: removing it would let a waiting opener lock an inode nobody else sees.
        if self._fd >= 0:
            os.ftruncate(self._fd, 0)
            os.close(self._fd)
            self._fd = -1


def lock_key(args: argparse.Namespace) -> Optional[str]:
    """The device two panels must not share; None for a simulated meter of this panel's own."""
    if args.simulate:
        return None
    device = args.device if args.device is not None else port_names()[args.port - 1].device
    return device if "://" in device else os.path.realpath(device)


# --- the subcommand --------------------------------------------------------------------------

def run(args: argparse.Namespace, usage_failure: Callable[[str], int]) -> int:
    try:
        host, port = parse_bind(args.bind)
    except ValueError as error:
        return usage_failure(f"--bind: {error}")
    limits = None
    if args.limits is not None:
        try:
            limits = parse_limits(args.limits)
        except ValueError as error:
            return usage_failure(f"--limits: {error}")
    try:
        server = make_server(host, port)
    except OSError as error:
        reason = os.strerror(error.errno) if error.errno else str(error)
        print(f"tavrin: cannot listen on {args.bind}: {reason}", file=sys.stderr)
        return FAILURE
    try:
        return _serve(args, server, host, limits)
    finally:
        server.server_close()


def _serve(args: argparse.Namespace, server: PanelServer, host: str,
           limits: Optional[Limits]) -> int:
    guard(server, host)
    url = address_of(server, host)
    key = lock_key(args)
    lock = MeterLock(key) if key else None
    if lock is not None:
        holder = lock.acquire()
        if holder is not None:
            print(f"tavrin: {key} is held by another panel: {holder}", file=sys.stderr)
            return FAILURE
        lock.name_holder(f"{url.split('?')[0]} (process {os.getpid()})")
    try:
        return _serve_locked(args, server, url, limits)
    finally:
        if lock is not None:
            lock.release()


def _serve_locked(args: argparse.Namespace, server: PanelServer, url: str,
                  limits: Optional[Limits]) -> int:
    library()  # a driver that does not load is the command's failure, not the worker's
    named, csv = NamedMeter(args), CsvLog()
    if args.csv and csv.open(args.csv, csv_mode(args.append, args.overwrite)) != 0:
        return BAD_ARGUMENTS
    if args.simulate:
        try:
            named.open_line()
        except OSError as error:
            print(f"tavrin: the simulated meter did not start: {error}", file=sys.stderr)
            csv.abandon()
            return FAILURE
    if not csv.begin():
        print(f"tavrin: {csv.output.failure()}", file=sys.stderr)
        named.close()
        return FAILURE
    hub = Hub()
    state = PanelState(args, named, csv, limits, hub)
    server.state, server.hub = state, hub
    with InterruptWatch(args.timeout) as interrupt:
        interrupt.named = named
        interrupt.quit_fd = csv.fd()
        interrupt.quit_mark = QUIT_MARK
        worker = threading.Thread(target=state.run, name="tavrin panel meter")
        serving = threading.Thread(target=server.serve_forever, name="tavrin panel http",
                                   kwargs={"poll_interval": 0.2}, daemon=True)
        worker.start()
        serving.start()
        print(f"tavrin panel: {url}", flush=True)
        while worker.is_alive() and not interrupt.event.wait(0.2):
            pass
        failed = not interrupt.interrupted and not state.quit.is_set()
        if interrupt.interrupted:
            assert interrupt.when is not None
            state.end_reason = interrupted_line(signal_name(interrupt.signal_number),
                                                interrupt.when)
        state.quit.set()
        worker.join()
        hub.close()
        server.shutdown()
    if not csv.output.close() or csv.output.failed:
        print(f"tavrin: {csv.output.failure()}", file=sys.stderr)
        return FAILURE
    if interrupt.interrupted:
        return 128 + interrupt.signal_number
    return FAILURE if failed else 0
