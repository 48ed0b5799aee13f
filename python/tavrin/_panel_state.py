"""The panel's measuring state: the meter worker that makes every driver call and carries out
the page's commands, and the state it publishes to the pages' streams (_panel_streams) and to
the run log (_panel_log)."""

from __future__ import annotations

import argparse
import collections
import queue
import sys
import threading
import time
from typing import Any, Deque, Dict, Optional, Tuple

from . import __version__, errors
from ._library import max_message
from ._messages import MESSAGES, error_text
from ._panel_log import RunLog
from ._panel_stats import PanelStatistics, parse_window
from ._panel_streams import HEARTBEAT_SECONDS, Hub
from ._recording import source_label
from ._timestamps import local_time, now
from .csvlog import CsvLog
from .limits import Limits, is_overload, parse_limits
from .meter import OHMS_PER_UNIT, Pacing, is_simulated_identity
from .named_meter import NamedMeter

RANGES = ("20MOHM", "200MOHM", "2OHM", "20OHM", "200OHM", "2KOHM", "20KOHM", "200KOHM")
RETRY_SECONDS = 1.0
HISTORY = 300  # the chart's readings
RECENT_ERRORS = 10


def is_line_failure(code: int) -> bool:
    """A failure of the port or the line, which opening the meter again may mend: the serial
    layer's codes, a frame not written, no answer, the slot gone, retries used up. The meter's
    own refusals (301, 302, ...) and an argument refused before anything was sent (-1..-8)
    leave the meter as it was."""
    return code < -8 or code in (errors.ERR_WRITE, errors.ERR_READ, errors.ERR_NOT_OPEN,
                                 errors.ERR_RETRIES)


class Refused(Exception):
    """A command the panel does not carry out: ``status`` is the HTTP status to answer."""

    def __init__(self, status: int, text: str) -> None:
        super().__init__(text)
        self.status = status


# --- the meter's side ------------------------------------------------------------------------

class PanelState:
    """The meter, its measurement and what the page shows of them. Every driver call runs in
    this object's worker thread."""

    def __init__(self, args: argparse.Namespace, named: NamedMeter, csv: CsvLog,
                 limits: Optional[Limits], hub: Hub) -> None:
        self.args, self.named, self.hub = args, named, hub
        self.limits = limits
        self.wanted = True  # measure whenever the meter answers
        self.measuring = False
        self.lost: Optional[str] = "connecting to the meter"
        self.idn = ""
        self.range_setting: Optional[str] = None  # what the page chose; None: the meter's own
        self.range_meter = ""
        self.range_auto: Optional[bool] = None
        self.passed = self.failed = 0
        self.stats = PanelStatistics()
        self.reference: Optional[float] = None  # REL's, in ohms
        self.last: Optional[Dict[str, Any]] = None
        self.history: Deque[Dict[str, Any]] = collections.deque(maxlen=HISTORY)
        self.errors: Deque[Dict[str, Any]] = collections.deque(maxlen=RECENT_ERRORS)
        self.log = RunLog(named, csv, self._source, args.csv)
        self.commands: "queue.Queue[Tuple[str, Any, Dict[str, Any]]]" = queue.Queue()
        self.quit = threading.Event()
        self.end_reason: Optional[str] = None
        self.snapshot: Dict[str, Any] = {}
        self._first_open = True
        self._retry_at = 0.0
        self._pacing = Pacing(args.interval, 0.0)
        self._due = 0.0  # the next reading's, while measuring
        self._copy_noted = False
        self._publish_state()

    # -- what the page sees

    @property
    def simulated(self) -> bool:
        return self.named.simulated or is_simulated_identity(self.idn)

    def _source(self) -> str:
        return source_label(self.simulated, self.named.replay is not None)

    def state_word(self) -> str:
        if self.lost is not None:
            return "lost"
        return "measuring" if self.measuring else "stopped"

    def _publish_state(self) -> None:
        a = self.args
        self.snapshot = {
            "state": self.state_word(), "lost": self.lost,
            "meter": {"where": self.named.where(), "idn": self.idn,
                      "line": self.named.line_settings(), "simulated": self.simulated,
                      "source": self._source()},
            "range": {"setting": self.range_setting, "meter": self.range_meter,
                      "auto": self.range_auto},
            "ranges": list(RANGES),
            "limits": ({"text": self.limits.text, "band": self.limits.band(),
                        "low": self.limits.low, "high": self.limits.high}
                       if self.limits else None),
            "counts": {"pass": self.passed, "fail": self.failed},
            "statistics": self.stats.as_dict(self.limits), "reference": self.reference,
            "last": self.last, "history": list(self.history), "errors": list(self.errors),
            "allow_scpi": bool(a.allow_scpi), "csv": a.csv, "interval": a.interval,
            "version": __version__,
        }
        self.hub.publish("state", self.snapshot)

    def _note(self, action: str, code: int, text: Optional[str] = None) -> None:
        entry = MESSAGES.get(code)
        latest = self.errors[-1] if self.errors else None
        if latest and latest["code"] == code and latest["action"] == action:
            latest["repeated"] += 1
            latest["time"] = local_time(now(), False)
            return
        self.errors.append({"time": local_time(now(), False), "action": action, "code": code,
                            "name": entry.name if entry else "",
                            "text": text or (entry.text if entry else "unknown status code."),
                            "repeated": 1})

    def _lose(self, action: str, code: int) -> None:
        self.lost = f"{action} failed: {error_text(code)}"
        self.measuring = False
        self._note(action, code)
        self._retry_at = time.monotonic() + RETRY_SECONDS
        self._publish_state()

    # -- the worker

    def run(self) -> None:
        try:
            self._work()
        except Exception as error:  # the page must say so, and the panel end, not hang
            print(f"tavrin: the panel's meter worker failed: {error!r}", file=sys.stderr)
            self.hub.publish("state", dict(self.snapshot, state="lost",
                                           lost=f"the panel failed: {error}"))
            try:
                self.named.close()
            except Exception:
                pass
            raise

    def _work(self) -> None:
        while not self.quit.is_set():
            moment = time.monotonic()
            if self.lost is not None:
                wait = self._retry_at - moment
            elif self.measuring:
                wait = self._due - moment
            else:
                wait = HEARTBEAT_SECONDS
            try:
                command = self.commands.get(timeout=max(0.0, wait))
            except queue.Empty:
                command = None
            if self.quit.is_set():
                if command:
                    command[2]["error"] = Refused(503, "the panel is shutting down")
                    command[2]["done"].set()
                break
            if command is not None:
                self._execute(*command)
                continue
            moment = time.monotonic()
            if self.lost is not None and moment >= self._retry_at:
                self._connect()
            elif self.measuring and moment >= self._due:
                self._read_once()
                moment = time.monotonic()
                self._due = moment + self._pacing.wait_before_next(moment)
        self._shut_down()

    def _connect(self) -> None:
        named = self.named
        named.close_meter()
        self.measuring = False
        code = named.open_meter(self._first_open and self.args.reset)
        if code:
            if self._first_open:
                named.report("opening the meter", code)
            self._first_open = False
            self._lose("opening the meter", code)
            return
        self._first_open = False
        meter = named.meter
        assert meter is not None
        action = "query *IDN?"
        try:
            self.idn = meter.query("*IDN?")
            if self.range_setting is not None:
                action = "setting the range"
                meter.write(f":SENS:RES:RANG {self.range_setting}")
            action = "querying the range"
            self._read_range()
            if self.wanted:
                action = "INIT"
                self._start()
        except errors.TavrinError as error:
            self._lose(action, error.code)
            return
        self.lost = None
        self._publish_state()

    def _start(self) -> None:
        assert self.named.meter is not None
        self.named.meter.start()
        self.measuring = True
        # The readings' grid begins with the measurement: the first one at once.
        self._due = time.monotonic()
        self._pacing = Pacing(self.args.interval, self._due)
        if not self.log.in_section:
            self._begin_run()

    def _begin_run(self) -> None:
        """A run section of the log, and the statistics from nothing."""
        self.log.begin(self.limits, self.reference)
        self.stats = PanelStatistics(self.stats.window)

    def _stop(self) -> None:
        """ABORT; the run section ends even when it fails (the failure is raised)."""
        meter = self.named.meter
        was = self.measuring
        self.measuring = False
        try:
            if was and meter is not None:
                meter.stop()
        finally:
            self.log.end()

    def _read_range(self) -> None:
        assert self.named.meter is not None
        self.range_meter = self.named.meter.query(":SENS:RES:RANG?").strip()
        auto = self.named.meter.query(":SENS:RES:RANG:AUTO?").strip()
        self.range_auto = auto == "1" if auto in ("0", "1") else None

    def _read_once(self) -> None:
        meter = self.named.meter
        assert meter is not None
        try:
            reading = meter.measure()
            code = reading.status
        except errors.TavrinError as error:
            reading, code = None, error.code
        when = now()
        value = reading.value if reading and code == 0 else 0.0
        unit = reading.unit if reading and code == 0 else ""
        known = code == 0 and unit in OHMS_PER_UNIT and not is_overload(value)
        ohm = value * OHMS_PER_UNIT[unit] if known else None
        # With REL the part is what the reading holds beyond the reference (the leads).
        relative = ohm - self.reference if ohm is not None and self.reference is not None \
            else None
        judged = relative if relative is not None else ohm
        verdict = ""
        if self.limits:
            passed = judged is not None and self.limits.passes(judged)
            verdict = "PASS" if passed else "FAIL"
            if passed:
                self.passed += 1
            else:
                self.failed += 1
        self.log.row(when, value, unit, code, verdict)
        self.stats.add(judged, verdict)
        statistics = self.stats.as_dict(self.limits)
        shown = {"time": local_time(when, False), "iso": local_time(when, True),
                 "value": value if code == 0 else None, "unit": unit, "status": code,
                 "ohm": ohm, "relative": relative, "verdict": verdict}
        self.last = shown
        self.history.append(shown)
        self.hub.publish("reading", {"reading": shown, "statistics": statistics,
                                     "counts": {"pass": self.passed, "fail": self.failed}})
        if self.log.copy_failure and not self._copy_noted:
            self._copy_failed()
        if self.log.write_failure:
            self._csv_failed()
        elif is_line_failure(code):
            self._lose("reading", code)
        elif code:
            self._note("reading", code)
            if code == errors.ERR_NOT_MEASURING:
                self._start_again()
            self._publish_state()
        else:
            self.snapshot = dict(self.snapshot, last=shown, history=list(self.history),
                                 statistics=statistics,
                                 counts={"pass": self.passed, "fail": self.failed})

    def _start_again(self) -> None:
        """INIT after the meter said it is not measuring (ABORT from the SCPI box, a restart of
        the meter), as the page still wants readings."""
        try:
            self._start()
        except errors.TavrinError as error:
            if is_line_failure(error.code):
                self._lose("INIT", error.code)
            else:
                self._note("INIT", error.code)

    def _copy_failed(self) -> None:
        # The readings go on (the page and --csv have them); the download says what it lacks.
        self._copy_noted = True
        failure = self.log.copy_failure or ""
        print(f"tavrin panel: the download will lack readings: {failure}", file=sys.stderr)
        self._note("keeping the download", errors.ERR_WRITE, failure)
        self._publish_state()

    def _csv_failed(self) -> None:
        # As the tool does: a run that cannot be logged is stopped, so it is never only on screen.
        failure = self.log.write_failure or ""
        print(f"tavrin: {failure}", file=sys.stderr)
        self.wanted = False
        try:
            self._stop()
        except errors.TavrinError as error:
            self._note("ABORT", error.code)
        self._note("writing the CSV", errors.ERR_WRITE, failure + "; the measurement was stopped")
        self._publish_state()

    def _shut_down(self) -> None:
        if self.measuring:
            self._stop_meter_quietly()
        self.log.end(self.end_reason)
        self.named.close()
        self.hub.publish("state", dict(self.snapshot, state="lost", lost="the panel has stopped"))

    def _stop_meter_quietly(self) -> None:
        self.measuring = False
        try:
            assert self.named.meter is not None
            self.named.meter.stop()
        except errors.TavrinError as error:
            self.named.report("ABORT", error.code)

    # -- commands from the page

    def submit(self, name: str, argument: Any = None) -> Dict[str, Any]:
        """Runs a command in the worker and waits for it; Refused when it is not carried out."""
        reply: Dict[str, Any] = {"done": threading.Event()}
        self.commands.put((name, argument, reply))
        if not reply["done"].wait(12 * self.args.timeout + 10):
            raise Refused(504, "the meter's worker did not answer in time")
        if "error" in reply:
            raise reply["error"]
        return reply.get("result", {})

    def _execute(self, name: str, argument: Any, reply: Dict[str, Any]) -> None:
        try:
            reply["result"] = getattr(self, f"_do_{name}")(argument) or {}
        except Refused as refusal:
            reply["error"] = refusal
        except errors.TavrinError as error:
            if is_line_failure(error.code):
                self._lose(name, error.code)
            else:
                self._note(name, error.code)
                self._publish_state()
            # An argument the driver refused is the request's fault; anything else the meter's.
            status = 400 if -8 <= error.code <= -1 else 502
            reply["error"] = Refused(status, f"{name} failed: {error_text(error.code)}")
        finally:
            reply["done"].set()

    def _need_meter(self) -> None:
        if self.lost is not None:
            raise Refused(409, f"the meter is not answering ({self.lost})")

    def _do_start(self, _argument: Any) -> None:
        self.wanted = True
        if self.lost is None and not self.measuring:
            self._start()
        self._publish_state()

    def _do_stop(self, _argument: Any) -> None:
        self.wanted = False
        if self.lost is None:
            self._stop()
        else:
            self.log.end()
        self._publish_state()

    def _do_range(self, argument: Any) -> None:
        text = str(argument).strip().upper()
        if text not in RANGES and text != "AUTO":
            raise Refused(400, f"{argument!r} is no range: give AUTO or one of " +
                          ", ".join(RANGES))
        self._need_meter()
        assert self.named.meter is not None
        self.named.meter.write(f":SENS:RES:RANG {text}")
        self.range_setting = text
        self._read_range()
        self._publish_state()

    def _do_limits(self, argument: Any) -> None:
        # Taken as typed, as the tool takes --limits: an empty box clears them.
        text = str(argument)
        limits = None
        if text.strip():
            try:
                limits = parse_limits(text)
            except ValueError as error:
                raise Refused(400, f"limits: {error}") from None
        self.limits = limits
        self.passed = self.failed = 0
        self.stats = PanelStatistics(self.stats.window)
        if self.log.in_section:  # a run section has one set of limits
            self.log.end()
            self._begin_run()
        self._publish_state()

    def _do_rel(self, argument: Any) -> None:
        """REL on: the last reading is the reference from now on; off: none. Either begins a run
        section, whose header says the reference."""
        text = str(argument).strip().lower()
        if text not in ("on", "off"):
            raise Refused(400, 'give {"rel": "on"} or {"rel": "off"}')
        reference = None
        if text == "on":
            reference = self.last["ohm"] if self.last else None
            if reference is None:
                raise Refused(409, "REL needs a reading to take as the reference")
        self.reference = reference
        self.passed = self.failed = 0
        self.stats = PanelStatistics(self.stats.window)
        if self.log.in_section:
            self.log.end()
            self._begin_run()
        self._publish_state()

    def _do_window(self, argument: Any) -> None:
        """The statistics over the run or over its last N readings, from now on."""
        try:
            window = parse_window(argument)
        except ValueError as error:
            raise Refused(400, f"statistics window: {error}") from None
        self.stats.window = window
        self._publish_state()

    def _do_reset(self, _argument: Any) -> None:
        self._need_meter()
        meter = self.named.meter
        assert meter is not None
        self.wanted = False
        self._stop()
        meter.write("*RST")
        self.range_setting = None
        self.passed = self.failed = 0
        self.stats = PanelStatistics(self.stats.window)
        self._read_range()
        self._publish_state()

    def _do_scpi(self, argument: Any) -> Dict[str, Any]:
        if not self.args.allow_scpi:
            raise Refused(404, "no SCPI here: start the panel with --allow-scpi")
        text = str(argument).strip()
        most = max_message(not self.args.no_block_check)
        if not text or len(text) > most:
            raise Refused(400, f"give a SCPI text of 1 to {most} characters")
        self._need_meter()
        assert self.named.meter is not None
        if text.endswith("?"):
            return {"answer": self.named.meter.query(text)}
        self.named.meter.write(text)
        return {"answer": None}
