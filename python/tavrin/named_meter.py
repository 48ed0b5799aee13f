"""The meter a command line names: a real one on a port or a device, or a simulated one
(tavrin-sim on a pty of its own), opened with the line's settings, traced and recorded as asked,
and the tool's sentences about it when something fails."""

from __future__ import annotations

import argparse
import errno
import os
import secrets
import shutil
import stat
import subprocess
import sys
import time
from pathlib import Path
from typing import Optional

from . import __version__, errors
from ._messages import error_text
from ._recording import (RecordingNotes, read_notes, recorded_text, replay_file, replay_paced,
                         source_label, source_mark)
from ._trace import RECORDING_MAGIC, Trace
from .meter import Meter, is_simulated_identity
from .ports import port_names

SIM_VARIABLE = "TAVRIN_SIM"
# The trace counts its milliseconds from here, as the tool counts them from its start.
START_NS = time.monotonic_ns()


def find_simulator() -> str:
    """tavrin-sim: named by TAVRIN_SIM, else next to the package, else on PATH."""
    named = os.environ.get(SIM_VARIABLE)
    if named:
        return named
    here = Path(__file__).resolve().parent
    for candidate in (here / "tavrin-sim", here.parent / "tavrin-sim"):
        if os.access(candidate, os.X_OK) and candidate.is_file():
            return str(candidate)
    found = shutil.which("tavrin-sim")
    if found:
        return found
    raise FileNotFoundError(f"--simulate needs tavrin-sim: set {SIM_VARIABLE} to its path, put "
                            f"it next to the package ({here}) or on PATH")


class SimulatedLine:
    """tavrin-sim serving one meter (group and device address) on a pty of its own."""

    def __init__(self, group: int, address: int, block_check: bool = True,
                 noise: float = 0.0, seed: Optional[int] = None) -> None:
        # A new seed each run unless one is given, chosen here so that the log can name it.
        self.seed = secrets.randbits(32) if seed is None else seed
        command = [find_simulator(), "-a", f"{group}:{address}", "--seed", str(self.seed)]
        if not block_check:
            command.append("--no-block-check")
        if noise > 0.0:
            command += ["--noise", repr(noise)]
        # Its own process group: a Ctrl-C on the terminal is for this tool, which stops it.
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True,
                                        start_new_session=True)
        assert self.process.stdout is not None
        self.path = self.process.stdout.readline().strip()
        if not self.path:
            self.stop()
            raise OSError(f"{command[0]} printed no pty path")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout:
            self.process.stdout.close()


class NamedMeter:
    """The meter the command line names (--port, --device or --simulate and the line's settings):
    opened, opened again after a failure, closed, and what the tool says about it."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.sim: Optional[SimulatedLine] = None
        self.sim_path = ""
        self.sim_seed = 0
        self.meter: Optional[Meter] = None
        self.trace: Optional[Trace] = None
        self.port = args.port or 1
        self.record_error = ""
        self.open_error: Optional[errors.TavrinError] = None
        self.identity = ""  # the answer to *IDN?, "" while unknown
        self.replay: Optional[RecordingNotes] = None  # the recording replay:// plays
        self._closed_record_failure = ""

    @property
    def simulated(self) -> bool:
        """--simulate, a meter whose identity says it is the simulated one, or a recording of
        it."""
        return (self.args.simulate or is_simulated_identity(self.identity) or
                (self.replay is not None and self.replay.simulated))

    @property
    def source(self) -> str:
        """Where the readings come from, as the CSV and the messages say it."""
        return source_label(self.simulated, self.replay is not None)

    @property
    def mark(self) -> str:
        """What follows a line on the terminal: "  [simulated]", "  [replay]", ..."""
        return source_mark(self.simulated, self.replay is not None)

    def identify(self) -> None:
        """Asks the meter's identity (*IDN?) once, unless the recording replayed was made
        without it; a failure leaves it unknown. The recording being made notes the identity and
        the source after the exchange."""
        assert self.meter is not None
        if self.replay is None or self.replay.identity:
            try:
                self.identity = self.meter.query("*IDN?")
            except errors.TavrinError:
                self.identity = ""
        if self.identity:
            self.note(f"# identity: {recorded_text(self.identity)}")
        self.note(f"# source: {'simulated' if self.simulated else 'meter'}")

    def learn_answer(self, answer: str) -> None:
        """An answer the meter gave (scpi's) that is a simulated meter's identity becomes its
        own."""
        if is_simulated_identity(answer):
            self.identity = answer

    def note(self, line: str) -> None:
        """A comment line in the recording being made, if one is."""
        if self.trace is not None:
            self.trace.note(line)

    @property
    def record_failure(self) -> str:
        """Why the recording being made could not be written (a failed line or close), or ""."""
        if self._closed_record_failure:
            return self._closed_record_failure
        if self.trace is not None and not self.trace.record_ok:
            return self.trace.record_failure()
        return ""

    def _replay_device(self, device: Optional[str]) -> Optional[str]:
        """A replay:// meter: its recording's notes, and the recorded pace when it is asked
        for; the device to open."""
        named = device if device is not None else port_names()[self.port - 1].device
        path = replay_file(named)
        if path is None:
            return device
        self.replay = read_notes(path) or RecordingNotes(path)
        if getattr(self.args, "recorded_pace", False) and not replay_paced(named):
            return named + "?paced"
        return device

    def open(self) -> int:
        """0 or the failing status (printed with report())."""
        self.open_line()
        return self.open_meter(self.args.reset)

    def open_line(self) -> None:
        """Starts the simulated meter when the command line asks for one (OSError if it fails)."""
        if self.args.simulate and self.sim is None:
            a = self.args
            self.sim = SimulatedLine(a.group, a.address, not a.no_block_check, a.noise, a.seed)
            self.sim_path, self.sim_seed = self.sim.path, self.sim.seed

    def open_meter(self, reset: bool) -> int:
        """Opens the meter (again, after close_meter()) on the line open() prepared."""
        args = self.args
        device = self.sim_path if args.simulate else self._replay_device(args.device)
        meter = Meter(port=self.port, device=device, baud=args.baud, timeout=args.timeout,
                      block_check=not args.no_block_check, group=args.group,
                      address=args.address, reset=reset)
        if self.trace is None:  # opened again: the trace and the recording go on as they are
            record = None
            if args.record:
                record = self._start_record()
                if record is None:
                    return -103  # TAVRIN_SERIAL_NO_DEVICE, as the tool; report() says why
            if args.trace or record is not None:
                self.trace = Trace(sys.stderr if args.trace else None, not args.no_block_check,
                                   START_NS, record, args.record).__enter__()
        try:
            meter.open()
        except errors.TavrinError as error:
            self.open_error = error
            return error.code
        self.meter = meter
        return 0

    def recorded_line(self) -> str:
        """The line settings of a recording's header; the rate first, where replay:// reads it."""
        a = self.args
        return (f"{a.baud} baud, 8N1, block check {'off' if a.no_block_check else 'on'}, "
                f"time-out {a.timeout:g} s, group address {a.group}, device address {a.address}")

    def _start_record(self):
        """The --record file, new, with its header; None with record_error set."""
        try:
            record = open(self.args.record, "x", encoding="latin-1")
        except OSError as error:
            never = (" (a recording is never replaced: remove it first)"
                     if error.errno == errno.EEXIST else "")
            self.record_error = (f"cannot create {self.args.record}: "
                                 f"{os.strerror(error.errno or 0)}{never}")
            return None
        try:
            record.write(f"{RECORDING_MAGIC}\n# driver: tavrin {__version__}\n"
                         f"# line: {self.recorded_line()}\n# meter: {self.where()}\n"
                         "# columns: ms since the tool started, >> to the meter, << from it, -- "
                         "received and discarded unread, the bytes in hex; after # the bytes "
                         "decoded\n")
            record.flush()
        except OSError as error:
            self.record_error = f"cannot write {self.args.record}: {os.strerror(error.errno or 0)}"
            record.close()
            return None
        return record

    def close_meter(self) -> None:
        if self.meter is not None:
            # The tool has stopped the measurement itself, or failed to: closing only closes.
            self.meter._close(raise_stop_failure=False, stop=False)
            self.meter = None

    def close(self) -> None:
        self.close_meter()
        if self.trace is not None:
            self.trace.__exit__(None, None, None)
            if not self.trace.record_ok:
                self._closed_record_failure = self.trace.record_failure()
            self.trace = None
        if self.sim is not None:
            self.sim.stop()
            self.sim = None

    def device_path(self) -> str:
        return port_names()[self.port - 1].device

    def where(self) -> str:
        if self.args.simulate and self.args.noise > 0.0:
            return (f"the simulated meter on {self.sim_path} (noise {self.args.noise:g}, seed "
                    f"{self.sim_seed})")
        if self.args.simulate:
            return f"the simulated meter on {self.sim_path}"
        if self.args.device is not None:
            return f"{self.args.device} (port {self.port})"
        return f"port {self.port} ({self.device_path()})"

    def line_settings(self) -> str:
        a = self.args
        return (f"time-out {a.timeout:g} s, group address {a.group}, device address {a.address}, "
                f"{a.baud} baud, block check {'off' if a.no_block_check else 'on'}")

    def report(self, action: str, code: int,
               error: Optional[errors.TavrinError] = None) -> None:
        if self.record_error:
            print(f"tavrin: --record: {self.record_error}", file=sys.stderr)
            return
        print(f"tavrin: {self.where()}: {action} failed: {error_text(code)}", file=sys.stderr)
        error = error or self.open_error
        if error is not None and getattr(error, "serial_text", ""):
            print(f"  serial layer: {error_text(error.serial_code)}\n  {error.serial_text}",
                  file=sys.stderr)
        if code in (errors.ERR_READ, errors.ERR_RETRIES):
            print(f"  in use: {self.line_settings()}", file=sys.stderr)
        elif code == -105:
            holder = find_holder(self.device_path() if self.args.device is None
                                 else self.args.device)
            if holder:
                print(f"  port busy: held by process {holder[0]} ({holder[1]})", file=sys.stderr)


def find_holder(device: str) -> Optional[tuple]:
    """(pid, command name) of another process with the device open, from /proc/*/fd."""
    try:
        target = os.stat(device)
    except OSError:
        return None
    if not stat.S_ISCHR(target.st_mode):
        return None
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        fd_dir = f"/proc/{entry}/fd"
        try:
            fds = os.listdir(fd_dir)
        except OSError:
            continue
        for fd in fds:
            try:
                st = os.stat(f"{fd_dir}/{fd}")
            except OSError:
                continue
            if stat.S_ISCHR(st.st_mode) and st.st_rdev == target.st_rdev:
                try:
                    name = Path(f"/proc/{entry}/comm").read_text().strip() or "unknown"
                except OSError:
                    name = "unknown"
                return int(entry), name
    return None
