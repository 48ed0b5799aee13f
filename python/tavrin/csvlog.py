"""The tool's CSV log: how a run is written to it (the header, a row per reading, the comment
lines that say what happened), which files it may be written to, and how it is read back, every
run section of a file that --append wrote to."""

from __future__ import annotations

import csv
import errno
import math
import os
import re
import stat
import sys
from dataclasses import dataclass, field
from datetime import datetime
from typing import Dict, List, Optional, Sequence, Union

from ._checked_output import CheckedOutput
from ._exit_status import BAD_ARGUMENTS
from ._timestamps import local_time
from .limits import Limits, is_overload, parse_limits
from .meter import OHMS_PER_UNIT

COLUMNS = "time,value,unit,status,source,verdict"
# Written by a signal handler, as it is, when a second signal ends the process at once.
QUIT_MARK = b"# interrupted: a second signal quit at once; the meter was not stopped\n"
Instant = Union[datetime, float]


# --- writing ---------------------------------------------------------------------------------

def header_lines(command: str, version: str, start: str, where: str, line: str,
                 limits: Optional[Limits], replay: Optional[str] = None,
                 relative: Optional[float] = None) -> List[str]:
    """The lines that open a run section: who wrote it, when, which meter (and the recording it
    replays) on which line, the limits, the reference its readings are judged relative to (the
    panel's REL), the column names."""
    lines = [f"# tavrin {version} {command}", f"# start: {start}", f"# meter: {where}"]
    if replay:
        lines.append(replay)
    lines.append(f"# line: {line}")
    if limits:
        lines.append(f"# limits: {limits.text} ({limits.band()})")
    if relative is not None:
        lines.append(f"# relative: {relative:.10g} OHM")
    lines.append(COLUMNS)
    return lines


def row_line(when: datetime, value: float, unit: str, code: int, source: str,
             verdict: str) -> str:
    """One reading; a failed one has neither value nor unit."""
    measured = f"{value:.10g},{unit}" if code == 0 else ","
    return f"{local_time(when, True)},{measured},{code},{source},{verdict}"


def interrupted_line(signal: str, when: datetime) -> str:
    return f"# interrupted: {signal} at {local_time(when, True)}"


def csv_mode(append: bool, overwrite: bool) -> str:
    """The mode of --append and --overwrite: "append", "overwrite" or "new"."""
    return "append" if append else "overwrite" if overwrite else "new"


def csv_refusal(path: str, mode: str) -> Optional[str]:
    """None when the CSV file may be written in this mode, else why not."""
    try:
        regular = _is_regular(os.stat(path).st_mode)
    except OSError:
        regular = False
    # Only a regular file holds a log that could be lost; a device or a FIFO is written as is.
    if mode == "new" and regular:
        return f"{path} exists: give --append to add this run to it or --overwrite to replace it"
    return None


class CsvLog:
    """The CSV log: opened before the meter (a refused file touches no meter), emptied for
    --overwrite only once the meter is open, removed again when this run made it and the meter
    did not open."""

    def __init__(self) -> None:
        self.output = CheckedOutput(None, "")
        self._path = ""
        self._mode = "new"
        self._created = False
        self.on_stdout = False  # "-": the log is stdout, the lines for people go to stderr

    def open(self, path: str, mode: str) -> int:
        """0, or 2 after printing why on stderr. "-" is the standard output."""
        self._path, self._mode = path, mode
        if path == "-":
            return self._open_stdout()
        refusal = csv_refusal(path, mode)
        if refusal:
            print(f"tavrin: {refusal}", file=sys.stderr)
            return BAD_ARGUMENTS
        try:
            st: Optional[os.stat_result] = os.stat(path)
        except OSError:
            st = None
        # Without waiting: a FIFO that no program reads would hold the open for ever.
        flags = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC | os.O_NONBLOCK
        flags |= os.O_EXCL if st is None else 0
        flags |= os.O_APPEND if mode == "append" else 0
        try:
            fd = os.open(path, flags, 0o666)
        except OSError as error:
            no_reader = (error.errno == errno.ENXIO and st is not None and
                         stat.S_ISFIFO(st.st_mode))
            reason = ("it is a FIFO that no program reads (start its reader first)" if no_reader
                      else os.strerror(error.errno))
            print(f"tavrin: cannot write {path}: {reason}", file=sys.stderr)
            return BAD_ARGUMENTS
        os.set_blocking(fd, True)  # once open, writes wait for a slow reader as they should
        self._created = st is None
        self.output = CheckedOutput(os.fdopen(fd, "w", encoding="utf-8", newline="\n"), path)
        return 0

    def _open_stdout(self) -> int:
        # A stream of its own over a copy of stdout, so that closing it checks every write.
        try:
            fd = os.dup(sys.stdout.fileno())
        except OSError as error:
            print(f"tavrin: cannot write stdout: {os.strerror(error.errno)}", file=sys.stderr)
            return BAD_ARGUMENTS
        self.on_stdout = True
        self.output = CheckedOutput(os.fdopen(fd, "w", encoding="utf-8", newline="\n"), "stdout")
        return 0

    @property
    def is_open(self) -> bool:
        return self.output.stream is not None

    def fd(self) -> int:
        return self.output.stream.fileno() if self.output.stream is not None else -1

    def begin(self) -> bool:
        if self._mode == "append" and self.is_open and _ends_mid_line(self._path):
            # A log whose last line has no line end: this run starts on a line of its own.
            return self.output.line("")
        if self._mode != "overwrite" or not self.is_open:
            return True
        try:
            if _is_regular(os.fstat(self.fd()).st_mode):
                os.ftruncate(self.fd(), 0)
        except OSError as error:
            self.output.error = error
            return False
        return True

    def abandon(self) -> None:
        self.output.close()
        if self._created:
            os.unlink(self._path)
        self._created = False


def _is_regular(mode: int) -> bool:
    return stat.S_ISREG(mode)


def _ends_mid_line(path: str) -> bool:
    """True when the regular file at path is not empty and its last byte is no line end."""
    try:
        with open(path, "rb") as file:
            if not _is_regular(os.fstat(file.fileno()).st_mode):
                return False
            file.seek(0, os.SEEK_END)
            if file.tell() == 0:
                return False
            file.seek(-1, os.SEEK_END)
            return file.read(1) != b"\n"
    except OSError:
        return False


# --- reading back ----------------------------------------------------------------------------

@dataclass
class Point:
    """One row of the run: ``ohm`` is None for a failed reading (and for an overrange)."""

    time: Instant
    ohm: Optional[float]
    unit: str
    status: int
    verdict: str = ""
    section: int = 0  # the run section of the log: the meter was opened again between two


@dataclass
class Mark:
    """A moment of the run worth a line: ``kind`` is "interrupted", "reopened" or "reconnected"."""

    time: Instant
    kind: str
    text: str


@dataclass
class RunData:
    """What a log holds: its readings, the moments worth a mark, its limits (the plot draws it)."""

    points: List[Point] = field(default_factory=list)
    marks: List[Mark] = field(default_factory=list)
    limits: Optional[Limits] = None
    section_limits: Dict[int, Limits] = field(default_factory=dict)  # each run's own, if any
    section_marks: Dict[int, Mark] = field(default_factory=dict)  # how a later section began
    # The reference in ohms a run's verdicts were taken relative to (the panel's REL); its rows
    # hold the meter's own values.
    section_relative: Dict[int, float] = field(default_factory=dict)
    simulated: bool = False
    elapsed: bool = False  # times are seconds since the start, not dates

    @property
    def readings(self) -> List[Point]:
        return [p for p in self.points if p.ohm is not None]

    @property
    def failures(self) -> List[Point]:
        return [p for p in self.points if p.ohm is None]


class LogFormatError(ValueError):
    """The file is neither the tool's CSV nor a ResistanceLog results file."""


def finite_number(text: str) -> Optional[float]:
    """The number in text; None when it is none or not finite."""
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def _comment_time(text: str) -> Optional[datetime]:
    try:
        return datetime.fromisoformat(text.strip())
    except ValueError:
        return None


# The first line of a run section, as the tool's measure, the panel and collect write it.
_SECTION_START = re.compile(r"tavrin \S+ (measure|panel|collect)")


def _starts_section(text: str) -> bool:
    return _SECTION_START.fullmatch(text) is not None


def _tool_comment(run: RunData, text: str, rows_seen: bool, pending_start: List[str],
                  section: int) -> None:
    if _starts_section(text):
        # A later section: measure opened the meter again; the panel started again, or its
        # limits changed (it keeps its meter open).
        pending_start[0] = text.split()[2] if rows_seen else ""
    elif text.startswith("start:") and pending_start[0]:
        when = _comment_time(text[len("start:"):])
        if when is not None:
            again = "started again" if pending_start[0] == "panel" else "opened again"
            run.marks.append(Mark(when, "reopened", again))
            run.section_marks[section] = run.marks[-1]
        pending_start[0] = ""
    elif text.startswith("limits:"):
        limits = parse_limits(text[len("limits:"):].strip().split(" ", 1)[0])
        run.section_limits[section] = limits
        run.limits = run.limits or limits
        mark, before = run.section_marks.get(section), run.section_limits.get(section - 1)
        if mark is not None and mark.text == "started again" and \
                (before is None or (before.low, before.high) != (limits.low, limits.high)):
            mark.text = "limits changed"
    elif text.startswith("relative:"):
        reference = finite_number(text[len("relative:"):].strip().split(" ", 1)[0])
        if reference is not None:
            run.section_relative[section] = reference
    elif text.startswith("reconnected at "):
        # "reconnected at <time> after <n> s": the port failed and --reconnect brought it back
        when_text, _, after = text[len("reconnected at "):].partition(" after ")
        when = _comment_time(when_text)
        if when is not None:
            run.marks.append(Mark(when, "reconnected", f"reconnected after {after.strip()}"))
    elif text.startswith("interrupted:"):
        words = text[len("interrupted:"):].strip()
        signal_name, _, when_text = words.partition(" at ")
        when = _comment_time(when_text)
        if when is None and run.points:
            when = run.points[-1].time
        if when is not None:
            run.marks.append(Mark(when, "interrupted", f"interrupted ({signal_name})"))


def _tool_row(run: RunData, columns: List[str], cells: List[str], where: str,
              section: int) -> None:
    row = dict(zip(columns, cells))
    when = _comment_time(row.get("time", ""))
    status_text = row.get("status", "")
    if when is None or not status_text.lstrip("-").isdigit():
        raise LogFormatError(f"{where}: not a reading: {','.join(cells)}")
    status = int(status_text)
    unit = row.get("unit", "")
    value = finite_number(row.get("value", ""))
    known = status == 0 and value is not None and not is_overload(value) and unit in OHMS_PER_UNIT
    ohm = value * OHMS_PER_UNIT[unit] if known and value is not None else None
    run.points.append(Point(when, ohm, unit, status, row.get("verdict", ""), section))
    if row.get("source") == "simulated":
        run.simulated = True


def read_log(lines: Sequence[str], name: str = "the log") -> RunData:
    """The rows and marks of the tool's CSV log, every run section of it."""
    run = RunData()
    columns: List[str] = []
    pending_start = [""]
    section = 0
    for number, line in enumerate(lines, start=1):
        line = line.rstrip("\r\n")
        if not line:
            continue
        if line.startswith("#"):
            text = line[1:].strip()
            if _starts_section(text) and run.points:
                section += 1
            _tool_comment(run, text, bool(run.points), pending_start, section)
            if "simulated" in line.lower() and line[1:].strip().startswith("meter:"):
                run.simulated = True
            continue
        cells = next(csv.reader([line]))
        if cells and cells[0] == "time":
            columns = cells
            continue
        if not columns:
            raise LogFormatError(f"{name}: line {number}: a row before the column names")
        _tool_row(run, columns, cells, f"{name}: line {number}", section)
    return run
