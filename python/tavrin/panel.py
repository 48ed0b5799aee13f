"""python -m tavrin panel: the meter live in a browser page served by this process.

One worker thread makes every driver call; the HTTP threads hand it commands and read the state
it publishes. The page (tavrin/_panel/) is plain HTML, CSS and JavaScript served from the
package; the live stream is Server-Sent Events.
"""

from __future__ import annotations

import argparse
import collections
import fcntl
import hashlib
import hmac
import ipaddress
import json
import os
import queue
import secrets
import socket
import sys
import tempfile
import threading
import time
from datetime import datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Callable, Deque, Dict, List, Optional, Tuple
from urllib.parse import parse_qs, urlsplit

from . import __version__, errors
from ._exit_status import BAD_ARGUMENTS, FAILURE
from ._library import library, max_message
from ._messages import MESSAGES, error_text
from ._timestamps import local_time, now
from .csvlog import QUIT_MARK, CsvLog, csv_mode, header_lines, interrupted_line, row_line
from .interrupts import InterruptWatch, signal_name
from .limits import Limits, parse_limits, reading_passes
from .meter import OHMS_PER_UNIT
from .named_meter import NamedMeter
from .ports import port_names
from .run import Summary

RANGES = ("20MOHM", "200MOHM", "2OHM", "20OHM", "200OHM", "2KOHM", "20KOHM", "200KOHM")
# Codes after which the meter still answers: anything else means the line or the meter is gone.
_ANSWERING = (errors.OK, errors.ERR_OVERRANGE, errors.ERR_RANGE, errors.ERR_BAD_ANSWER)
RETRY_SECONDS = 1.0
HISTORY = 300
RECENT_ERRORS = 10
MAX_BODY = 4096
MAX_STREAMS = 16
HEARTBEAT_SECONDS = 1.0
PAGE_DIR = Path(__file__).resolve().parent / "_panel"
PAGE_FILES = {"/": ("index.html", "text/html; charset=utf-8"),
              "/panel.js": ("panel.js", "text/javascript; charset=utf-8"),
              "/panel.css": ("panel.css", "text/css; charset=utf-8")}


class Refused(Exception):
    """A command the panel does not carry out: ``status`` is the HTTP status to answer."""

    def __init__(self, status: int, text: str) -> None:
        super().__init__(text)
        self.status = status


# --- the address ------------------------------------------------------------------------------

def parse_bind(text: str) -> Tuple[str, int]:
    """HOST:PORT ([::1]:PORT for IPv6) into its parts; ValueError with the reason."""
    host, sep, port_text = text.rpartition(":")
    if not sep or not port_text.isdigit() or int(port_text) > 65535:
        raise ValueError(f"{text} is not HOST:PORT (127.0.0.1:8765, [::1]:8765, 0.0.0.0:8765)")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if not host:
        raise ValueError(f"{text} names no address: give 127.0.0.1:{port_text} or another")
    return host, int(port_text)


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _url_host(host: str) -> str:
    return f"[{host}]" if ":" in host else host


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


# --- the live stream -------------------------------------------------------------------------

class Hub:
    """The event streams of the open pages: each has a queue of encoded events."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._queues: List["queue.Queue[Optional[bytes]]"] = []

    def subscribe(self) -> Optional["queue.Queue[Optional[bytes]]"]:
        with self._lock:
            if len(self._queues) >= MAX_STREAMS:
                return None
            stream: "queue.Queue[Optional[bytes]]" = queue.Queue(maxsize=512)
            self._queues.append(stream)
            return stream

    def unsubscribe(self, stream: "queue.Queue[Optional[bytes]]") -> None:
        with self._lock:
            if stream in self._queues:
                self._queues.remove(stream)

    def publish(self, name: str, data: Any) -> None:
        event = encode_event(name, data)
        with self._lock:
            for stream in list(self._queues):
                try:
                    stream.put_nowait(event)
                except queue.Full:  # a page that stopped reading: it reconnects and catches up
                    self._queues.remove(stream)
                    stream.put(None)

    def close(self) -> None:
        with self._lock:
            for stream in self._queues:
                try:
                    stream.put_nowait(None)
                except queue.Full:
                    pass
            self._queues.clear()


def encode_event(name: str, data: Any) -> bytes:
    return f"event: {name}\ndata: {json.dumps(data)}\n\n".encode()


# --- the run's CSV ---------------------------------------------------------------------------

class RunLog:
    """The readings as the tool's CSV: one run section (header, rows, summary) from each start
    to its stop, or to a change of the limits. Kept whole for the download and written to --csv
    as it happens."""

    def __init__(self, named: NamedMeter, csv: CsvLog, source: Callable[[], str]) -> None:
        self.named, self.csv, self.source = named, csv, source
        self._lock = threading.Lock()
        self._done: List[str] = []
        self._open: List[str] = []
        self.summary: Optional[Summary] = None
        self.write_failure: Optional[str] = None

    @property
    def in_section(self) -> bool:
        return self.summary is not None

    def begin(self, limits: Optional[Limits]) -> None:
        lines = header_lines("panel", __version__, local_time(now(), True), self.named.where(),
                             self.named.line_settings(), limits)
        with self._lock:
            self.summary = Summary(limits.text if limits else None)
            self._open = []
        self._add(lines)

    def row(self, when: datetime, value: float, unit: str, code: int, verdict: str) -> None:
        summary = self.summary
        if summary is None:
            return
        if verdict:
            summary.add_verdict(verdict == "PASS")
        if code == 0:
            summary.add(value, unit)
        else:
            summary.add_failure(code)
        self._add([row_line(when, value, unit, code, self.source(), verdict)])

    def end(self, reason: Optional[str] = None) -> None:
        if self.summary is None:
            return
        lines = [f"# {line}" for line in self.summary.lines()]
        if reason:
            lines.append(reason)
        self._add(lines)
        with self._lock:
            self._done.extend(self._open)
            self._open = []
            self.summary = None

    def text(self) -> str:
        with self._lock:
            lines = self._done + self._open
            if self.summary is not None:
                lines = lines + [f"# {line}" for line in self.summary.lines()]
        return "".join(line + "\n" for line in lines)

    def _add(self, lines: List[str]) -> None:
        with self._lock:
            self._open.extend(lines)
        if self.csv.is_open and self.write_failure is None:
            for line in lines:
                if not self.csv.output.line(line):
                    self.write_failure = self.csv.output.failure()
                    break


# --- the meter's side ------------------------------------------------------------------------

class Panel:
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
        self.last: Optional[Dict[str, Any]] = None
        self.history: Deque[Dict[str, Any]] = collections.deque(maxlen=HISTORY)
        self.errors: Deque[Dict[str, Any]] = collections.deque(maxlen=RECENT_ERRORS)
        self.log = RunLog(named, csv, self._source)
        self.commands: "queue.Queue[Tuple[str, Any, Dict[str, Any]]]" = queue.Queue()
        self.quit = threading.Event()
        self.end_reason: Optional[str] = None
        self.snapshot: Dict[str, Any] = {}
        self._first_open = True
        self._retry_at = 0.0
        self._publish_state()

    # -- what the page sees

    @property
    def simulated(self) -> bool:
        return self.args.simulate or "SIMULATED" in self.idn.upper()

    def _source(self) -> str:
        return "simulated" if self.simulated else "meter"

    def state_word(self) -> str:
        if self.lost is not None:
            return "lost"
        return "measuring" if self.measuring else "stopped"

    def _publish_state(self) -> None:
        a = self.args
        self.snapshot = {
            "state": self.state_word(), "lost": self.lost,
            "meter": {"where": self.named.where(), "idn": self.idn,
                      "line": self.named.line_settings(), "simulated": self.simulated},
            "range": {"setting": self.range_setting, "meter": self.range_meter,
                      "auto": self.range_auto},
            "ranges": list(RANGES),
            "limits": ({"text": self.limits.text, "band": self.limits.band()}
                       if self.limits else None),
            "counts": {"pass": self.passed, "fail": self.failed},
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
        due = time.monotonic()
        while not self.quit.is_set():
            moment = time.monotonic()
            if self.lost is not None:
                wait = self._retry_at - moment
            elif self.measuring:
                wait = due - moment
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
                due = time.monotonic()
                continue
            moment = time.monotonic()
            if self.lost is not None and moment >= self._retry_at:
                self._connect()
                due = time.monotonic()
            elif self.measuring and moment >= due:
                self._read_once()
                due = max(due + self.args.interval, time.monotonic() - self.args.interval)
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
        if not self.log.in_section:
            self.log.begin(self.limits)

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
        verdict = ""
        if self.limits:
            passed = reading_passes(self.limits, code, value, unit)
            verdict = "PASS" if passed else "FAIL"
            if passed:
                self.passed += 1
            else:
                self.failed += 1
        self.log.row(when, value, unit, code, verdict)
        ohm = value * OHMS_PER_UNIT[unit] if code == 0 and unit in OHMS_PER_UNIT else None
        shown = {"time": local_time(when, False), "iso": local_time(when, True),
                 "value": value if code == 0 else None, "unit": unit, "status": code,
                 "ohm": ohm, "verdict": verdict}
        self.last = shown
        self.history.append(shown)
        self.hub.publish("reading", {"reading": shown,
                                     "counts": {"pass": self.passed, "fail": self.failed}})
        if self.log.write_failure:
            self._csv_failed()
        elif code not in _ANSWERING:
            self._lose("reading", code)
        elif code:
            self._note("reading", code)
            self._publish_state()
        else:
            self.snapshot = dict(self.snapshot, last=shown, history=list(self.history),
                                 counts={"pass": self.passed, "fail": self.failed})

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
            if error.code in _ANSWERING:
                self._note(name, error.code)
                self._publish_state()
            else:
                self._lose(name, error.code)
            reply["error"] = Refused(502, f"{name} failed: {error_text(error.code)}")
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
        text = str(argument).strip()
        limits = None
        if text:
            try:
                limits = parse_limits(text)
            except ValueError as error:
                raise Refused(400, f"limits: {error}") from None
        self.limits = limits
        self.passed = self.failed = 0
        if self.log.in_section:  # a run section has one set of limits
            self.log.end()
            self.log.begin(limits)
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


# --- HTTP ------------------------------------------------------------------------------------

class PanelServer(ThreadingHTTPServer):
    daemon_threads = True
    panel: Panel
    hub: Hub
    token: Optional[str] = None
    hosts: Tuple[str, ...] = ()  # Host headers accepted on a loopback bind


class Handler(BaseHTTPRequestHandler):
    server: PanelServer
    server_version = "tavrin-panel"
    sys_version = ""
    timeout = 30  # a client that stops reading or sending does not hold its thread for ever

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base's name
        pass

    # -- checks on every request

    def _allowed(self) -> bool:
        host = self.headers.get("Host", "")
        if self.server.hosts and host not in self.server.hosts:
            # A loopback panel answers only to its own names: another name reaching it is a
            # page of another site that resolved its name to this machine.
            self._refuse(f"this panel does not answer to the host {host!r}")
            return False
        token = self.server.token
        if token is not None:
            given = (parse_qs(urlsplit(self.path).query).get("token", [""])[0]
                     or self.headers.get("X-Tavrin-Token", ""))
            if not hmac.compare_digest(given.encode(), token.encode()):
                self._refuse("this panel needs its token: open the address with ?token= that "
                             "it printed")
                return False
        return True

    def _same_origin(self) -> bool:
        expected = f"http://{self.headers.get('Host', '')}"
        origin = self.headers.get("Origin")
        if origin is None:
            referer = self.headers.get("Referer")
            if referer:
                parts = urlsplit(referer)
                origin = f"{parts.scheme}://{parts.netloc}"
        if origin is not None and origin == expected and self.headers.get("Host"):
            return True
        self._refuse(f"a change must come from the panel's own page (origin "
                     f"{origin or 'missing'}, expected {expected})")
        return False

    def _refuse(self, reason: str) -> None:
        # Said on stderr too: a refused request may be another site trying the meter.
        path = urlsplit(self.path).path
        print(f"tavrin panel: refused {self.command} {path} from {self.client_address[0]}: "
              f"{reason}", file=sys.stderr, flush=True)
        self._send_json(403, {"error": f"refused: {reason}"})

    # -- replies

    def _send(self, status: int, body: bytes, content_type: str,
              extra: Optional[Dict[str, str]] = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self._common_headers()
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _common_headers(self) -> None:
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "same-origin")
        self.send_header("Content-Security-Policy",
                         "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                         "form-action 'none'; base-uri 'none'")

    def _send_json(self, status: int, data: Any) -> None:
        self._send(status, json.dumps(data).encode(), "application/json")

    # -- methods

    def do_GET(self) -> None:  # noqa: N802 - the base class's name
        if not self._allowed():
            return
        path = urlsplit(self.path).path
        if path in PAGE_FILES:
            self._send_page(path)
        elif path == "/api/state":
            self._send_json(200, self.server.panel.snapshot)
        elif path == "/api/events":
            self._stream()
        elif path == "/api/csv":
            body = self.server.panel.log.text().encode()
            self._send(200, body, "text/csv; charset=utf-8",
                       {"Content-Disposition": 'attachment; filename="tavrin-panel.csv"'})
        elif path.startswith("/api/") and path[5:] in COMMANDS:
            self._send(405, b'{"error": "POST only"}', "application/json", {"Allow": "POST"})
        else:
            self._send_json(404, {"error": f"nothing at {path}"})

    def do_POST(self) -> None:  # noqa: N802
        if not self._allowed() or not self._same_origin():
            return
        path = urlsplit(self.path).path
        name = path[5:] if path.startswith("/api/") else ""
        if name not in COMMANDS:
            self._send_json(404, {"error": f"nothing at {path}"})
            return
        try:
            argument = self._argument(COMMANDS[name])
            result = self.server.panel.submit(name, argument)
        except Refused as refusal:
            self._send_json(refusal.status, {"error": str(refusal)})
            return
        self._send_json(200, dict(result, ok=True, state=self.server.panel.snapshot))

    def _argument(self, field: Optional[str]) -> Any:
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise Refused(400, "a bad Content-Length") from None
        if length > MAX_BODY or length < 0:
            raise Refused(413, f"a request body of at most {MAX_BODY} bytes")
        body = self.rfile.read(length) if length else b""
        if field is None:
            return None
        try:
            data = json.loads(body or b"{}")
        except ValueError:
            raise Refused(400, "the body is not JSON") from None
        if not isinstance(data, dict) or not isinstance(data.get(field, ""), str):
            raise Refused(400, f'give {{"{field}": "..."}}')
        return data.get(field, "")

    def _send_page(self, path: str) -> None:
        name, content_type = PAGE_FILES[path]
        body = (PAGE_DIR / name).read_bytes()
        if name == "index.html":
            query = f"?token={self.server.token}" if self.server.token else ""
            body = body.replace(b"{{QUERY}}", query.encode())
        self._send(200, body, content_type)

    def _stream(self) -> None:
        stream = self.server.hub.subscribe()
        if stream is None:
            self._send_json(503, {"error": f"at most {MAX_STREAMS} pages at once"})
            return
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self._common_headers()
            self.end_headers()
            self.wfile.write(b"retry: 1000\n\n" + encode_event("state", self.server.panel.snapshot))
            self.wfile.flush()
            while True:
                try:
                    event = stream.get(timeout=HEARTBEAT_SECONDS)
                except queue.Empty:
                    event = encode_event("ping", {"time": time.time()})
                if event is None:
                    break
                self.wfile.write(event)
                self.wfile.flush()
        except OSError:
            pass  # the page went away
        finally:
            self.server.hub.unsubscribe(stream)
        self.close_connection = True


# The commands a page may send, and the field of the JSON body each one takes.
COMMANDS: Dict[str, Optional[str]] = {"start": None, "stop": None, "reset": None,
                                      "range": "range", "limits": "limits", "scpi": "text"}


def make_server(host: str, port: int) -> PanelServer:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET

    class Server(PanelServer):
        address_family = family

    return Server((host, port), Handler)


def address_of(server: PanelServer, host: str) -> str:
    """The address to open: the bound one, or this machine's name when bound to every one."""
    port = server.server_address[1]
    shown = host
    if host in ("0.0.0.0", "::"):
        shown = socket.gethostname()
    url = f"http://{_url_host(shown)}:{port}/"
    return url + (f"?token={server.token}" if server.token else "")


def _hosts_for(host: str, port: int) -> Tuple[str, ...]:
    names = {host, "localhost", "127.0.0.1", "[::1]"}
    if ":" in host:
        names.add(f"[{host}]")
    return tuple(sorted(f"{name}:{port}" for name in names if ":" not in name or name[0] == "["))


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
    server.token = None if is_loopback(host) else secrets.token_urlsafe(24)
    server.hosts = _hosts_for(host, server.server_address[1]) if is_loopback(host) else ()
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
    panel = Panel(args, named, csv, limits, hub)
    server.panel, server.hub = panel, hub
    with InterruptWatch(args.timeout) as interrupt:
        interrupt.named = named
        interrupt.quit_fd = csv.fd()
        interrupt.quit_mark = QUIT_MARK
        worker = threading.Thread(target=panel.run, name="tavrin panel meter")
        serving = threading.Thread(target=server.serve_forever, name="tavrin panel http",
                                   kwargs={"poll_interval": 0.2}, daemon=True)
        worker.start()
        serving.start()
        print(f"tavrin panel: {url}", flush=True)
        while worker.is_alive() and not interrupt.event.wait(0.2):
            pass
        failed = not interrupt.interrupted and not panel.quit.is_set()
        if interrupt.interrupted:
            assert interrupt.when is not None
            panel.end_reason = interrupted_line(signal_name(interrupt.signal_number),
                                                interrupt.when)
        panel.quit.set()
        worker.join()
        hub.close()
        server.shutdown()
    if not csv.output.close() or csv.output.failed:
        print(f"tavrin: {csv.output.failure()}", file=sys.stderr)
        return FAILURE
    if interrupt.interrupted:
        return 128 + interrupt.signal_number
    return FAILURE if failed else 0

