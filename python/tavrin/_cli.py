"""python -m tavrin: the tavrin tool's measure, scpi and ports for hosts that have only this
package, and a panel that shows the meter live in a browser. Same flags, lines, CSV and exit
status as the tool: 0 success, 1 a driver failure or a failed write, 2 bad arguments, 3 a reading
outside --limits, 128 + the signal that ended a run."""

from __future__ import annotations

import argparse
import math
import os
import re
import signal
import sys
import threading
import time
from datetime import datetime
from typing import Dict, List, NoReturn, Optional, Sequence

from . import __version__, errors, plot
from ._checked_output import CheckedOutput
from ._exit_status import BAD_ARGUMENTS, FAILURE, OUTSIDE_LIMITS
from ._library import MAX_MESSAGE_UNCHECKED, max_message
from ._messages import MESSAGES, error_text, short_status
from ._timestamps import local_time, now
from ._ports_listing import ports_lines
from .csvlog import (QUIT_MARK, CsvLog, csv_mode, csv_refusal, header_lines, interrupted_line,
                     row_line)
from .limits import Limits, parse_limits, reading_passes
from .meter import Reading
from .named_meter import NamedMeter



# --- arguments -------------------------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    """Bad arguments: the message, then the usage of the subcommand, exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(BAD_ARGUMENTS, f"tavrin: {message}\n\n{self.format_help()}")


def _int_in(lo: int, hi: int):
    def parse(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text} is not a whole number") from None
        if not lo <= value <= hi:
            raise argparse.ArgumentTypeError(f"{text} is not in {lo}..{hi}")
        return value
    return parse


def _seconds_in(lo: float, hi: float):
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not (math.isfinite(value) and lo <= value <= hi):
            raise argparse.ArgumentTypeError(f"{text} is not a number of seconds in {lo:g}..{hi:g}")
        return value
    return parse


def _non_negative(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value >= 0.0):
        raise argparse.ArgumentTypeError(f"{text} is not a number of at least 0")
    return value


def _add_meter_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("-p", "--port", type=_int_in(1, 8), default=0, metavar="1..8",
                        help="serial port 1..8 (TAVRIN_COM<n> names it)")
    parser.add_argument("-d", "--device", metavar="PATH",
                        help="serial device path (or tcp://, rfc2217://)")
    parser.add_argument("-s", "--simulate", action="store_true",
                        help="measure a simulated meter (tavrin-sim) on a pty of its own; its "
                             "readings are marked [simulated]")
    parser.add_argument("--noise", type=_non_negative, default=0.0, metavar="REL",
                        help="with --simulate: the readings scatter by this relative standard "
                             "deviation (e.g. 0.001)")
    parser.add_argument("-b", "--baud", type=_int_in(1200, 19200), default=9600, metavar="BAUD",
                        help="baud rate 1200..19200 (default 9600)")
    parser.add_argument("-t", "--timeout", type=_seconds_in(0, 72000), default=1.0,
                        metavar="SECONDS", help="time-out of each read and write (default 1)")
    parser.add_argument("-g", "--group", type=_int_in(0, 15), default=0, metavar="N",
                        help="group address 0..15 (default 0)")
    parser.add_argument("-a", "--address", type=_int_in(0, 15), default=0, metavar="N",
                        help="device address 0..15 (default 0)")
    parser.add_argument("--no-block-check", action="store_true",
                        help="frames without block check character")
    parser.add_argument("--reset", action="store_true", help="reset the meter (*RST) after opening")
    parser.add_argument("--trace", action="store_true",
                        help="every byte both ways on stderr: ms since start, >> to the meter, "
                             "<< from it, -- discarded, hex, control characters by name, check "
                             "characters judged")
    parser.add_argument("--record", metavar="FILE",
                        help="write the conversation to FILE (a new file) for replay://FILE: the "
                             "trace's columns, the decoded text as a comment, a header with the "
                             "line settings")


def parser() -> argparse.ArgumentParser:
    top = _Parser(prog="python -m tavrin", description=__doc__.split("\n\n")[0])
    top.add_argument("--version", action="version", version=f"tavrin {__version__}")
    commands = top.add_subparsers(dest="command", required=True, parser_class=_Parser,
                                  metavar="SUBCOMMAND")
    measure = commands.add_parser(
        "measure", help="start a measurement, take readings at an interval, stop it",
        description="Start a measurement, take readings at an interval, stop it; the meter is "
                    "named by exactly one of --port, --device and --simulate.")
    _add_meter_options(measure)
    measure.add_argument("-n", "--count", type=_int_in(1, 1_000_000_000), default=0, metavar="N",
                         help="readings to take (default: until Ctrl-C)")
    measure.add_argument("-i", "--interval", type=_seconds_in(0, 86400), default=1.0,
                         metavar="SECONDS", help="seconds between the starts of readings")
    measure.add_argument("--csv", metavar="FILE", help="write the readings to FILE as CSV; an "
                                                      "existing file needs --append or --overwrite")
    csv_mode = measure.add_mutually_exclusive_group()
    csv_mode.add_argument("--append", action="store_true", help="add this run to the --csv file")
    csv_mode.add_argument("--overwrite", action="store_true", help="replace the --csv file")
    measure.add_argument("--reconnect", action="store_true",
                         help="when the port fails (device or server gone), open it again every "
                              "second with the same settings, start measuring again and go on")
    measure.add_argument("--limits", metavar="LOW:HIGH",
                         help="PASS or FAIL for each reading (10m:20m, 1.5:2OHM, :5k); exit "
                              "status 3 when a reading fails them")
    measure.set_defaults(run=_measure, subparser=measure)

    scpi = commands.add_parser(
        "scpi", help="send a SCPI command; for a query (ending in '?') print the answer",
        description="Send a SCPI command; for a query (ending in '?') print the meter's answer.")
    _add_meter_options(scpi)
    scpi.add_argument("--check-errors", action="store_true",
                      help="read the meter's error queue (SYST:ERR?) afterwards; exit status 1 "
                           "with the meter's text when it holds an error")
    scpi.add_argument("text", nargs="+", metavar="TEXT", help="the command or query")
    scpi.set_defaults(run=_scpi, subparser=scpi)

    _add_panel_parser(commands)

    ports = commands.add_parser(
        "ports", help="the serial devices present and the device each port 1..8 opens")
    ports.add_argument("--sys-root", default="/sys", help=argparse.SUPPRESS)
    ports.add_argument("--dev-root", default="/dev", help=argparse.SUPPRESS)
    ports.set_defaults(run=_ports, subparser=ports)

    plot.add_command(commands)
    return top


def _add_panel_parser(commands) -> None:
    panel = commands.add_parser(
        "panel", help="the meter live in a browser page served by this process",
        description="Serve a page with the meter live (value, chart, limits, range, start and "
                    "stop) and print its address; the meter is named by exactly one of --port, "
                    "--device and --simulate.")
    _add_meter_options(panel)
    panel.add_argument("--bind", default="127.0.0.1:8765", metavar="HOST:PORT",
                       help="address to serve on (default 127.0.0.1:8765; any address beyond "
                            "this machine's loopback needs the token the panel prints)")
    panel.add_argument("-i", "--interval", type=_seconds_in(0.05, 86400), default=0.5,
                       metavar="SECONDS", help="seconds between the starts of readings "
                                               "(default 0.5)")
    panel.add_argument("--csv", metavar="FILE", help="write the readings to FILE as CSV, as "
                                                    "measure does")
    csv_mode = panel.add_mutually_exclusive_group()
    csv_mode.add_argument("--append", action="store_true", help="add the runs to the --csv file")
    csv_mode.add_argument("--overwrite", action="store_true", help="replace the --csv file")
    panel.add_argument("--limits", metavar="LOW:HIGH", help="the limits to start with (the page "
                                                           "can change them)")
    panel.add_argument("--allow-scpi", action="store_true",
                       help="offer a box on the page that sends any SCPI text to the meter")
    panel.set_defaults(run=_panel, subparser=panel)


def _panel(args: argparse.Namespace) -> int:
    problem = _csv_problem(args)
    if problem:
        return _usage_failure(args, problem)
    from . import panel

    return panel.run(args, lambda message: _usage_failure(args, message))


def _csv_problem(args: argparse.Namespace) -> Optional[str]:
    """Why --csv, --append and --overwrite cannot be used as given, or None."""
    if args.csv == "":
        return "--csv names no file (the name is empty)"
    if (args.append or args.overwrite) and not args.csv:
        return f"{'--append' if args.append else '--overwrite'} needs --csv FILE"
    return csv_refusal(args.csv, csv_mode(args.append, args.overwrite)) if args.csv else None


def meter_choice_error(args: argparse.Namespace) -> Optional[str]:
    """None when exactly one meter is named, else the sentence that says what is wrong."""
    if args.device == "":
        return ("--device names no device (the name is empty): give its path, or --port N or "
                "--simulate")
    named = [option for option, given in (("--port", args.port != 0),
                                          ("--device", args.device is not None),
                                          ("--simulate", args.simulate)) if given]
    if not named:
        return "no meter named: give --port N, --device PATH or --simulate (a simulated meter)"
    if len(named) > 1:
        return " and ".join(named) + " each name a meter: give exactly one of them"
    if args.noise > 0.0 and not args.simulate:
        return "--noise is for the simulated meter: give --simulate"
    return None


# --- the summary -----------------------------------------------------------------------------

_UNITS = {"mOHM": 1e-3, "OHM": 1.0, "kOHM": 1e3}


class Summary:
    """Readings, failures by code, verdicts, and the spread in the unit most readings came in:
    the same arithmetic (running mean in ohms) and lines as the tool."""

    def __init__(self, limits: Optional[str]) -> None:
        self.count = 0
        self._mean = self._m2 = self._min = self._max = 0.0
        self._units: Dict[str, int] = {}
        self.failures: Dict[int, int] = {}
        self.limits = limits
        self.passed = self.failed = 0

    def add(self, value: float, unit: str) -> None:
        factor = _UNITS.get(unit, 0.0)
        ohms = value * (factor or 1.0)
        self.count += 1
        delta = ohms - self._mean
        self._mean += delta / self.count
        self._m2 += delta * (ohms - self._mean)
        self._min = ohms if self.count == 1 else min(self._min, ohms)
        self._max = ohms if self.count == 1 else max(self._max, ohms)
        name = unit if factor else "OHM"
        self._units[name] = self._units.get(name, 0) + 1

    def add_failure(self, code: int) -> None:
        self.failures[code] = self.failures.get(code, 0) + 1

    def add_verdict(self, passed: bool) -> None:
        if passed:
            self.passed += 1
        else:
            self.failed += 1

    def failure_count(self) -> int:
        return sum(self.failures.values())

    def unit(self) -> str:
        best = None
        for name, n in self._units.items():  # the first of equals, as in the tool
            if best is None or n > self._units[best]:
                best = name
        return best or "OHM"

    def lines(self) -> List[str]:
        out = [f"readings: {self.count}, failures: {self.failure_count()}"]
        if self.failures:
            parts = []
            for code in sorted(self.failures):
                entry = MESSAGES.get(code)
                parts.append(f"{code}{f' ({entry.name})' if entry else ''} {self.failures[code]}x")
            out.append("failures by code: " + " ".join(parts))
        if self.limits is not None:
            out.append(f"limits {self.limits}: PASS {self.passed}, FAIL {self.failed}")
        if self.count:
            unit = self.unit()
            factor = _UNITS[unit]
            deviation = (math.sqrt(self._m2 / (self.count - 1)) / factor
                         if self.count > 1 else 0.0)
            out.append(f"minimum {self._min / factor:.7g} {unit}, maximum "
                       f"{self._max / factor:.7g} {unit}, mean {self._mean / factor:.7g} {unit}, "
                       f"standard deviation {deviation:.7g} {unit}")
        return out


# --- signals ---------------------------------------------------------------------------------

class InterruptWatch:
    """SIGINT, SIGTERM and SIGHUP end a run cleanly: a line on stderr at once, the exchange under
    way finishes (in the worker thread), then ABORT and close. A second signal quits at once.
    SIGPIPE stays ignored (Python's default): a closed output shows as EPIPE on the write."""

    WATCHED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self, timeout: float) -> None:
        most = max(1, math.ceil(6.0 * timeout))
        clear = "\r\033[K" if os.isatty(2) else ""
        self.notice = (f"{clear}tavrin: stopping: finishing the exchange in progress "
                       f"(up to {most} s)\n").encode()
        self.event = threading.Event()
        self.signal_number = 0
        self.when: Optional[datetime] = None
        self.quit_fd = -1
        self.quit_mark = b""
        self.named: Optional[NamedMeter] = None  # its simulator goes with a quit at once
        self._old = {}

    def __enter__(self) -> "InterruptWatch":
        for number in self.WATCHED:
            self._old[number] = signal.signal(number, self._on_signal)
        return self

    def __exit__(self, *exc) -> None:
        for number, handler in self._old.items():
            signal.signal(number, handler)

    def _on_signal(self, number: int, _frame) -> None:
        if self.signal_number:
            if self.quit_fd >= 0:
                _write_quietly(self.quit_fd, self.quit_mark)
            _write_quietly(2, b"tavrin: quit at once: the meter was not stopped\n")
            sim = self.named.sim if self.named is not None else None
            if sim is not None:
                sim.process.kill()  # its own session: it would outlive this process
            os._exit(128 + number)
        self.when = now()
        self.signal_number = number
        _write_quietly(2, self.notice)
        self.event.set()

    @property
    def interrupted(self) -> bool:
        return self.signal_number != 0


def _write_quietly(fd: int, data: bytes) -> None:
    try:
        os.write(fd, data)
    except OSError:
        pass


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


# --- measure ---------------------------------------------------------------------------------

GO_ON, END, PORT_FAILED = "go on", "end", "port failed"


def _ends_the_run(code: int) -> bool:
    """A failure that leaves nothing to read from: the port is gone or the instrument not open."""
    return code < 0 or code == errors.ERR_WRITE


def _port_failed(error: errors.TavrinError) -> bool:
    """A failure of the port itself (gone, closed, connection lost), which opening it again may
    mend; not a silent meter, nor a replay that went its own way."""
    serial = getattr(error, "serial_code", 0)
    if serial == -115:  # TAVRIN_SERIAL_REPLAY_MISMATCH
        return False
    return _ends_the_run(error.code) or serial not in (0, -108)  # -108: TAVRIN_SERIAL_TIMEOUT


class Run:
    """One measurement: the readings, their lines on stdout and in the log, the summary."""

    def __init__(self, named: NamedMeter, args: argparse.Namespace, csv: CsvLog,
                 limits: Optional[Limits], interrupt: InterruptWatch) -> None:
        self.named, self.args, self.csv = named, args, csv
        self.limits, self.interrupt = limits, interrupt
        self.stdout = CheckedOutput(sys.stdout, "stdout")
        self.summary = Summary(limits.text if limits else None)
        self.reported: set = set()
        self.log_failure_reported = False
        self.reconnections = 0
        self.seconds_without_meter = 0.0
        # The trace's lines own stderr when it is on.
        self.progress = ((not sys.stdout.isatty() or csv.is_open) and args.count > 0
                         and sys.stderr.isatty() and not args.trace)

    def write_header(self, start: str) -> bool:
        if not self.csv.is_open:
            return True
        for line in header_lines("measure", __version__, start, self.named.where(),
                                 self.named.line_settings(), self.limits):
            self.csv.output.line(line)
        return not self.report_log_failure()

    def loop(self) -> None:
        """Readings until the count is reached, an interrupt, a failure that ends the run, or an
        output that cannot be written. With --reconnect a port failure is no reading: the same
        reading is taken once the port is back."""
        start = time.monotonic()
        taken = 0
        while self.args.count == 0 or taken < self.args.count:
            delay = start + taken * self.args.interval - time.monotonic()
            if self.interrupt.event.wait(max(0.0, delay)) or self.interrupt.interrupted:
                break
            outcome = self.read_once()
            if outcome == PORT_FAILED:
                if not self.reconnect():
                    break
                start = time.monotonic() - taken * self.args.interval
                continue
            taken += 1
            if outcome == END:
                break
        self._clear_progress()

    def read_once(self) -> str:
        meter = self.named.meter
        assert meter is not None
        failure: Optional[errors.TavrinError] = None
        try:
            reading: Optional[Reading] = meter.measure()
            code = reading.status if reading else 0
        except errors.TavrinError as error:
            reading, code, failure = None, error.code, error
        when = now()
        self._clear_progress()
        if self.args.reconnect and failure is not None and _port_failed(failure):
            return PORT_FAILED if self.note_port_failure(failure, when) else END
        value = reading.value if reading and code == 0 else 0.0
        unit = reading.unit if reading and code == 0 else ""
        verdict = ""
        if self.limits:
            passed = reading_passes(self.limits, code, value, unit)
            self.summary.add_verdict(passed)
            verdict = "PASS" if passed else "FAIL"
        word = f"  {verdict}" if verdict else ""
        if code == 0:
            self.summary.add(value, unit)
            self.print(f"{local_time(when, False)}  {value:.7g} {unit}{word}")
        else:
            self.summary.add_failure(code)
            self.print(f"{local_time(when, False)}  failed: {error_text(code)}{word}")
            if code not in self.reported:
                self.reported.add(code)
                self.named.report("reading", code, failure)
        if self.csv.is_open:
            source = "simulated" if self.named.simulated else "meter"
            self.csv.output.line(row_line(when, value, unit, code, source, verdict))
        self._show_progress()
        if self.report_log_failure() or self.stdout.failed:
            return END
        return END if _ends_the_run(code) else GO_ON

    def note_port_failure(self, error: errors.TavrinError, when: datetime) -> bool:
        """Says where the run stands; False when the output or the log cannot be written."""
        serial = getattr(error, "serial_code", 0)
        what = short_status(error.code)
        if serial and serial != error.code:
            what += f", serial layer {short_status(serial)}"
        self.print(f"{local_time(when, False)}  port failed: {what}")
        print(f"tavrin: {self.named.where()}: the port failed; opening it again every second "
              "(--reconnect)", file=sys.stderr)
        self.csv.output.line(f"# port failed at {local_time(when, True)}: {what}")
        return not self.report_log_failure() and not self.stdout.failed

    def reconnect(self) -> bool:
        """Opens the port and starts measuring again, once a second, until it works (True) or
        an interrupt or a failed output ends the run (False)."""
        meter = self.named.meter
        assert meter is not None
        lost = time.monotonic()
        on_terminal = sys.stderr.isatty()
        attempt = 0
        while True:
            attempt += 1
            delay = lost + attempt - time.monotonic()
            if self.interrupt.event.wait(max(0.0, delay)) or self.interrupt.interrupted:
                if on_terminal:
                    sys.stderr.write("\n")
                return False
            try:
                meter.reopen()
                code = 0
            except errors.TavrinError as error:
                code = error.code
            waited = time.monotonic() - lost
            seconds = int(waited + 0.5)
            clear = "\r\033[K" if on_terminal else ""
            end = "" if on_terminal and code else "\n"
            said = short_status(code) if code else "the meter is back"
            sys.stderr.write(f"{clear}tavrin: reconnect attempt {attempt} after {seconds} s: "
                             f"{said}{end}")
            sys.stderr.flush()
            if code:
                continue
            text = f"reconnected at {local_time(now(), True)} after {seconds} s"
            self.print(f"{local_time(now(), False)}  {text}")
            self.csv.output.line(f"# {text}")
            self.reconnections += 1
            self.seconds_without_meter += waited
            return not self.report_log_failure() and not self.stdout.failed

    def _show_progress(self) -> None:
        if self.progress:
            done = self.summary.count + self.summary.failure_count()
            sys.stderr.write(f"\r\033[Kreading {done} of {self.args.count}, "
                             f"{self.summary.failure_count()} failed")
            sys.stderr.flush()

    def _clear_progress(self) -> None:
        if self.progress:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()

    def print(self, text: str) -> None:
        if self.stdout.failed:
            return
        if not self.stdout.line(text + "  [simulated]" if self.named.simulated else text):
            reason = ": the reader of the output has gone" if self.stdout.broken_pipe else ""
            print(f"tavrin: {self.stdout.failure()}{reason}", file=sys.stderr)
            # Nothing more can reach the reader; the interpreter must not fail on it at exit.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)

    def report_log_failure(self) -> bool:
        if not self.csv.output.failed:
            return False
        if not self.log_failure_reported:
            print(f"tavrin: {self.csv.output.failure()}", file=sys.stderr)
            self.log_failure_reported = True
        return True

    def end_reason(self) -> Optional[str]:
        if self.interrupt.interrupted:
            assert self.interrupt.when is not None
            return interrupted_line(signal_name(self.interrupt.signal_number),
                                    self.interrupt.when)
        if self.stdout.broken_pipe:
            return interrupted_line("SIGPIPE", now())
        if self.stdout.failed:
            return f"# failed: {self.stdout.failure()}"
        return None

    def not_started(self, code: int) -> int:
        """INIT failed: the log says so, and why the run was cut short if it was."""
        self.csv.output.line(f"# failed: INIT: {error_text(code)}")
        reason = self.end_reason()
        if reason:
            self.csv.output.line(reason)
        if self.csv.is_open and not self.csv.output.close():
            self.report_log_failure()
        if self.csv.output.failed:
            return FAILURE
        return 128 + self.interrupt.signal_number if self.interrupt.interrupted else FAILURE

    def finish(self, stopped: int) -> int:
        lines = self.summary.lines()
        if self.reconnections:
            times = "time" if self.reconnections == 1 else "times"
            lines.append(f"reconnected: {self.reconnections} {times}, "
                         f"{int(self.seconds_without_meter + 0.5)} s without the meter")
        for line in lines:
            self.print(line)
        for line in lines:
            self.csv.output.line(f"# {line}")
        reason = self.end_reason()
        if reason:
            self.csv.output.line(reason)
        if self.csv.is_open and not self.csv.output.close():
            self.report_log_failure()
        if stopped:
            self.named.report("ABORT", stopped)
        return self.exit_status(stopped)

    def exit_status(self, stopped: int) -> int:
        if self.csv.output.failed or (self.stdout.failed and not self.stdout.broken_pipe):
            return FAILURE
        if self.interrupt.interrupted:
            return 128 + self.interrupt.signal_number
        if self.stdout.failed:
            return 128 + signal.SIGPIPE
        # Against limits an overrange (an open circuit among them) is the part's FAIL, not the
        # station's failure.
        overrange = self.summary.failures.get(errors.ERR_OVERRANGE, 0) if self.limits else 0
        if self.summary.failure_count() - overrange or stopped:
            return FAILURE
        return OUTSIDE_LIMITS if self.summary.failed else 0


def _measure_in(named: NamedMeter, args: argparse.Namespace, csv: CsvLog,
                limits: Optional[Limits], interrupt: InterruptWatch) -> int:
    start = local_time(now(), True)
    if not args.csv or csv.open(args.csv, csv_mode(args.append, args.overwrite)) == 0:
        try:
            rc = named.open()
        except OSError as error:  # no tavrin-sim, or one that did not start
            print(f"tavrin: the simulated meter did not start: {error}", file=sys.stderr)
            csv.abandon()
            return FAILURE
        if rc:
            named.report("opening the meter", rc)
            csv.abandon()
            return FAILURE
    else:
        return BAD_ARGUMENTS
    interrupt.quit_fd = csv.fd()
    interrupt.quit_mark = QUIT_MARK
    run = Run(named, args, csv, limits, interrupt)
    if not csv.begin():
        print(f"tavrin: {csv.output.failure()}", file=sys.stderr)
        return FAILURE
    if not run.write_header(start):
        return FAILURE
    meter = named.meter
    assert meter is not None
    try:
        meter.start()
    except errors.TavrinError as error:
        named.report("INIT", error.code, error)
        named.close()
        return run.not_started(error.code)
    run.loop()
    try:
        meter.stop()
        stopped = 0
    except errors.TavrinError as error:
        stopped = error.code
    named.close()
    return run.finish(stopped)


def _measure(args: argparse.Namespace) -> int:
    problem = _csv_problem(args)
    if problem:
        return _usage_failure(args, problem)
    limits = None
    if args.limits is not None:
        try:
            limits = parse_limits(args.limits)
        except ValueError as error:
            return _usage_failure(args, f"--limits: {error}")
    named, csv = NamedMeter(args), CsvLog()
    result: List[int] = []

    with InterruptWatch(args.timeout) as interrupt:
        interrupt.named = named
        # The driver's calls block; the worker makes them, so that this thread can take a
        # signal at once and tell the worker to stop after the exchange in progress.
        def work() -> None:
            try:
                result.append(_measure_in(named, args, csv, limits, interrupt))
            except (errors.TavrinError, OSError) as error:
                print(f"tavrin: {error}", file=sys.stderr)
            finally:
                named.close()
                csv.output.close()

        worker = threading.Thread(target=work, name="tavrin measure")
        worker.start()
        while worker.is_alive():
            worker.join(0.2)
    return result[0] if result else FAILURE


# --- scpi, ports -----------------------------------------------------------------------------

_MOST_ERRORS = 32


def _read_error_queue(named: NamedMeter) -> Optional[List[str]]:
    """The entries of the meter's error queue up to "0,..."; None when a query failed."""
    assert named.meter is not None
    found = []
    for _ in range(_MOST_ERRORS):
        try:
            answer = named.meter.query("SYST:ERR?")
        except errors.TavrinError as error:
            named.report('query "SYST:ERR?"', error.code)
            return None
        match = re.match(r"\s*([+-]?\d+)", answer)
        if match and int(match.group(1)) == 0:
            break
        found.append(answer)
    return found


def _scpi(args: argparse.Namespace) -> int:
    message = " ".join(args.text)
    most = max_message(not args.no_block_check)
    if not message:
        return _usage_failure(args, "TEXT is empty")
    if len(message) > most:
        extra = (" with --no-block-check" if args.no_block_check
                 else f" ({MAX_MESSAGE_UNCHECKED} with --no-block-check)")
        return _usage_failure(args, f"TEXT has {len(message)} characters; a frame takes at most "
                                    f"{most}{extra}")
    named = NamedMeter(args)
    try:
        try:
            rc = named.open()
        except OSError as error:
            print(f"tavrin: the simulated meter did not start: {error}", file=sys.stderr)
            return FAILURE
        if rc:
            named.report("opening the meter", rc)
            return FAILURE
        return _scpi_exchange(named, args, message)
    finally:
        named.close()


def _scpi_exchange(named: NamedMeter, args: argparse.Namespace, message: str) -> int:
    assert named.meter is not None
    query = message.endswith("?")
    answer, code = "", 0
    try:
        if query:
            answer = named.meter.query(message)
        else:
            named.meter.write(message)
    except errors.TavrinError as error:
        code = error.code
        named.report(f'{"query" if query else "command"} "{message}"', code, error)
    found: Optional[List[str]] = []
    if args.check_errors and code >= 0 and code != errors.ERR_WRITE:
        found = _read_error_queue(named)
    named.close()
    for entry in found or []:
        print(f'tavrin: {named.where()}: after "{message}" the meter reports: {entry}',
              file=sys.stderr)
    if code == 0 and query:
        out = CheckedOutput(sys.stdout, "stdout")
        if not out.line(answer + "  [simulated]" if named.simulated else answer):
            print(f"tavrin: {out.failure()}", file=sys.stderr)
            return FAILURE
    return 0 if code == 0 and found == [] else FAILURE


def _ports(args: argparse.Namespace) -> int:
    out = CheckedOutput(sys.stdout, "stdout")
    for line in ports_lines(args.sys_root, args.dev_root):
        if not out.line(line):
            print(f"tavrin: {out.failure()}", file=sys.stderr)
            return FAILURE
    return 0


# --- main ------------------------------------------------------------------------------------

def _usage_failure(args: argparse.Namespace, message: str) -> int:
    print(f"tavrin: {message}\n\n{args.subparser.format_help()}", file=sys.stderr, end="")
    return BAD_ARGUMENTS


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parser().parse_args(argv)
    try:
        if args.command in ("measure", "scpi", "panel"):
            problem = meter_choice_error(args)
            if problem:
                listing = "\n".join(ports_lines("/sys", "/dev"))
                return _usage_failure(args, f"{problem}\nWhat `tavrin ports` shows:\n{listing}")
        return args.run(args)
    except errors.TavrinError as error:
        print(f"tavrin: {error}", file=sys.stderr)
    except OSError as error:  # the library not found, a sentence of the package
        print(f"tavrin: {error}", file=sys.stderr)
    except KeyboardInterrupt:  # scpi and ports: one exchange, closed on the way out
        return 128 + signal.SIGINT
    return FAILURE
