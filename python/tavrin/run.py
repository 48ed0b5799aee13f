"""A measurement as ``python -m tavrin measure`` makes it: readings at an interval until the
count, an interrupt or a failure that ends it, each on stdout and in the CSV log, the port opened
again after a failure with --reconnect, and the summary and exit status at the end."""

from __future__ import annotations

import argparse
import copy
import math
import os
import signal
import sys
import threading
import time
from datetime import datetime
from typing import Dict, List, Optional

from . import __version__, errors
from ._checked_output import CheckedOutput
from ._exit_status import BAD_ARGUMENTS, FAILURE, OUTSIDE_LIMITS
from ._messages import MESSAGES, error_text, short_status
from ._recording import RecordingNotes
from ._timestamps import local_time, now
from .csvlog import QUIT_MARK, CsvLog, csv_mode, header_lines, interrupted_line, row_line
from .interrupts import InterruptWatch, signal_name
from .limits import Limits, reading_passes
from .meter import OHMS_PER_UNIT, Pacing, Reading
from .named_meter import NamedMeter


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
        factor = OHMS_PER_UNIT.get(unit, 0.0)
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
            factor = OHMS_PER_UNIT[unit]
            deviation = (math.sqrt(self._m2 / (self.count - 1)) / factor
                         if self.count > 1 else 0.0)
            out.append(f"minimum {self._min / factor:.7g} {unit}, maximum "
                       f"{self._max / factor:.7g} {unit}, mean {self._mean / factor:.7g} {unit}, "
                       f"standard deviation {deviation:.7g} {unit}")
        return out


GO_ON, END, PORT_FAILED = "go on", "end", "port failed"
SERIAL_REPLAY_END = -116  # TAVRIN_SERIAL_REPLAY_END: the replayed recording holds nothing more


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
        # The lines for people: stdout, or stderr when the log is on stdout.
        self.stdout = (CheckedOutput(sys.stderr, "stderr") if csv.on_stdout else
                       CheckedOutput(sys.stdout, "stdout"))
        self.summary = Summary(limits.text if limits else None)
        self.reported: set = set()
        self.log_failure_reported = False
        self.reconnections = 0
        self.seconds_without_meter = 0.0
        self.record_failure_reported = False
        self.recording_ended = False  # a replay whose recording was cut short
        # The trace's lines own stderr when it is on.
        self.progress = ((not sys.stdout.isatty() or csv.is_open) and args.count > 0
                         and sys.stderr.isatty() and not args.trace and not csv.on_stdout)

    def write_header(self, start: str) -> bool:
        if not self.csv.is_open:
            return True
        replay = self.named.replay
        for line in header_lines("measure", __version__, start, self.named.where(),
                                 self.named.line_settings(), self.limits,
                                 replay_line(replay) if replay is not None else None):
            self.csv.output.line(line)
        return not self.report_log_failure()

    def loop(self) -> None:
        """Readings until the count is reached, an interrupt, a failure that ends the run, or an
        output that cannot be written. With --reconnect a port failure is no reading: the same
        reading is taken once the port is back."""
        pacing = Pacing(self.args.interval, time.monotonic())
        delay = 0.0
        taken = 0
        while self.args.count == 0 or taken < self.args.count:
            if self.interrupt.event.wait(delay) or self.interrupt.interrupted:
                break
            outcome = self.read_once()
            if outcome == PORT_FAILED:
                if not self.reconnect():
                    break
                # The reading that failed is taken again at once.
                pacing, delay = Pacing(self.args.interval, time.monotonic()), 0.0
                continue
            taken += 1
            if outcome == END:
                break
            delay = pacing.wait_before_next(time.monotonic())
        self._clear_progress()
        replay = self.named.replay
        if (replay is not None and replay.readings is not None and not self.recording_ended
                and self.taken == replay.readings):
            text = f"end of the recording after {readings_text(self.taken)}"
            self.print(text)
            self.csv.output.line(f"# {text}")

    @property
    def taken(self) -> int:
        """Readings taken, failed ones included: a recording of the run holds as many."""
        return self.summary.count + self.summary.failure_count()

    def end_of_the_recording(self, error: errors.TavrinError) -> str:
        """The replayed recording holds nothing more where the reading went on: it was cut
        short. That is no reading; the run ends there and says so."""
        self.recording_ended = True
        text = f"the recording ended after {readings_text(self.taken)}"
        detail = getattr(error, "serial_text", "")
        self.print(text)
        print(f"tavrin: {self.named.where()}: {text}: {detail}", file=sys.stderr)
        self.csv.output.line(f"# {text}: {detail}")
        return END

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
        if failure is not None and getattr(failure, "serial_code", 0) == SERIAL_REPLAY_END:
            return self.end_of_the_recording(failure)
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
            self.csv.output.line(row_line(when, value, unit, code, self.named.source, verdict))
        self._show_progress()
        if self.report_log_failure() or self.stdout.failed or self.report_record_failure():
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
        if not self.stdout.line(text + self.named.mark):
            reason = ": the reader of the output has gone" if self.stdout.broken_pipe else ""
            print(f"tavrin: {self.stdout.failure()}{reason}", file=sys.stderr)
            self._silence_stdout()

    @staticmethod
    def _silence_stdout() -> None:
        # Nothing more can reach the reader; the interpreter must not fail on it at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)

    @property
    def log_reader_gone(self) -> bool:
        """The log is on stdout and its reader went away."""
        return self.csv.on_stdout and self.csv.output.broken_pipe

    def report_log_failure(self) -> bool:
        if not self.csv.output.failed:
            return False
        if not self.log_failure_reported:
            gone = ": the reader of the output has gone" if self.log_reader_gone else ""
            print(f"tavrin: {self.csv.output.failure()}{gone}", file=sys.stderr)
            if self.log_reader_gone:
                self._silence_stdout()
            self.log_failure_reported = True
        return True

    def report_record_failure(self) -> bool:
        """True when the recording being made failed; says so once."""
        failure = self.named.record_failure
        if not failure:
            return False
        if not self.record_failure_reported:
            print(f"tavrin: {failure}", file=sys.stderr)
            self.record_failure_reported = True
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
        if self.named.record_failure:
            return f"# failed: {self.named.record_failure}"
        return None

    def _end_log(self) -> None:
        """The recording's failure if any, why the run was cut short, and the log closed (a
        failed close is a failed write)."""
        self.report_record_failure()
        reason = self.end_reason()
        if reason:
            self.csv.output.line(reason)
        if self.csv.is_open and not self.csv.output.close():
            self.report_log_failure()

    def not_started(self, code: int) -> int:
        """INIT failed: the log says so, and why the run was cut short if it was."""
        self.csv.output.line(f"# failed: INIT: {error_text(code)}")
        self._end_log()
        if self.csv.output.failed or self.named.record_failure:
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
        self._end_log()
        # Past the recording's end the ABORT cannot be replayed either: the end was said.
        if stopped and not self.recording_ended:
            self.named.report("ABORT", stopped)
        return self.exit_status(stopped)

    def exit_status(self, stopped: int) -> int:
        if ((self.csv.output.failed and not self.log_reader_gone) or
                (self.stdout.failed and not self.stdout.broken_pipe) or self.named.record_failure):
            return FAILURE
        if self.interrupt.interrupted:
            return 128 + self.interrupt.signal_number
        if self.stdout.failed or self.log_reader_gone:
            return 128 + signal.SIGPIPE
        # Against limits an overrange (an open circuit among them) is the part's FAIL, not the
        # station's failure.
        overrange = self.summary.failures.get(errors.ERR_OVERRANGE, 0) if self.limits else 0
        if self.summary.failure_count() - overrange or stopped or self.recording_ended:
            return FAILURE
        return OUTSIDE_LIMITS if self.summary.failed else 0


def _measure_with(named: NamedMeter, args: argparse.Namespace, csv: CsvLog,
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
    named.identify()
    if named.replay is not None:
        run.args = args = replay_args(args, named.replay)
    if interrupt.interrupted:  # during the identity's exchange: nothing needs stopping
        named.note("# end: 0 readings")
        named.close()
        return run.finish(0)
    try:
        meter.start()
    except errors.TavrinError as error:
        named.report("INIT", error.code, error)
        interrupt.quit_mark = (b"# interrupted: a second signal quit at once; the meter had not "
                               b"started measuring (INIT failed)\n")
        interrupt.quit_notice = b"tavrin: quit at once: the meter had not started measuring\n"
        named.note("# end: 0 readings")
        named.close()
        return run.not_started(error.code)
    run.loop()
    try:
        meter.stop()
        stopped = 0
    except errors.TavrinError as error:
        stopped = error.code
    mark_after_stop(interrupt, stopped)
    named.note(f"# end: {readings_text(run.taken)}")
    named.close()
    return run.finish(stopped)


def mark_after_stop(interrupt: InterruptWatch, stopped: int) -> None:
    """What a second signal leaves in the log once the meter was told to stop: the truth of that
    moment, not "the meter was not stopped"."""
    stop = ("the meter had been stopped" if not stopped else
            f"the meter did not confirm the stop ({short_status(stopped)})")
    interrupt.quit_mark = f"# interrupted: a second signal quit at once; {stop}\n".encode()
    interrupt.quit_notice = f"tavrin: quit at once: {stop}\n".encode()


def replay_args(args: argparse.Namespace, replay: RecordingNotes) -> argparse.Namespace:
    """A replay goes at the driver's speed (the recorded pace is the replay backend's, with
    --recorded-pace) and ends where its recording says it does."""
    replayed = copy.copy(args)
    replayed.interval = 0.0
    if replay.readings is not None and (args.count == 0 or args.count > replay.readings):
        replayed.count = replay.readings
    return replayed


def replay_line(replay: RecordingNotes) -> str:
    """What a CSV of a replay says about it: the recording, and that the times are the
    replay's."""
    recorded = f", recorded from {replay.meter}" if replay.meter else ""
    return f"# replay of {replay.path}{recorded}; the times are the replay's"


def readings_text(count: int) -> str:
    return f"{count} reading{'' if count == 1 else 's'}"


def measure(args: argparse.Namespace, limits: Optional[Limits]) -> int:
    """The measure subcommand on arguments already checked; its exit status."""
    named, csv = NamedMeter(args), CsvLog()
    result: List[int] = []

    with InterruptWatch(args.timeout) as interrupt:
        interrupt.named = named
        # The driver's calls block; the worker makes them, so that this thread can take a
        # signal at once and tell the worker to stop after the exchange in progress.
        def work() -> None:
            try:
                result.append(_measure_with(named, args, csv, limits, interrupt))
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
