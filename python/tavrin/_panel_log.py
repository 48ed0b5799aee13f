"""The panel's run log: the readings as the tool's CSV, one run section (header, rows, summary)
from each start to its stop or to a change of the limits. It is written to --csv as it happens,
and the download is read back from the file the panel writes (the --csv file, or a temporary
file of its own), so the log's size never reaches memory."""

from __future__ import annotations

import collections
import os
import stat
import tempfile
import threading
from datetime import datetime
from typing import BinaryIO, Callable, Deque, Iterator, List, Optional, Tuple

from . import __version__
from ._timestamps import local_time, now
from .csvlog import CsvLog, header_lines, row_line
from .limits import Limits
from .named_meter import NamedMeter
from .run import Summary

# Lines that reached no file (it could not be written) are kept for the download up to here.
UNWRITTEN_LINES = 1000
DOWNLOAD_PIECE = 64 << 10


class RunLog:
    """The run sections of this panel: written to --csv and to the download's file, and the
    download read back from that file."""

    def __init__(self, named: NamedMeter, csv: CsvLog, source: Callable[[], str],
                 csv_path: Optional[str] = None) -> None:
        self.named, self.csv, self.source = named, csv, source
        self._lock = threading.Lock()
        self.summary: Optional[Summary] = None
        self.write_failure: Optional[str] = None  # the --csv file's
        self.copy_failure: Optional[str] = None  # the download's own file's
        self._unwritten: Deque[str] = collections.deque(maxlen=UNWRITTEN_LINES)
        self._left_out = 0
        self._file, self._shared = self._download_file(csv_path)
        # This panel's part of the file: what --append found there is not its download.
        self._start = os.fstat(self._file.fileno()).st_size if self._shared and self._file else 0
        self._end = self._start

    def _download_file(self, csv_path: Optional[str]) -> Tuple[Optional[BinaryIO], bool]:
        """The --csv file when it is a regular file, through a reader of its own; else a
        temporary file of the panel's own (None when none can be made)."""
        if csv_path and self.csv.is_open:
            reader = _reader_of(csv_path, os.fstat(self.csv.fd()))
            if reader is not None:
                return reader, True
        try:
            return tempfile.TemporaryFile(prefix="tavrin-panel-", buffering=0), False
        except OSError as error:
            self.copy_failure = (f"cannot make the download's file in {tempfile.gettempdir()}: "
                                 f"{os.strerror(error.errno or 0)}")
            return None, False

    @property
    def in_section(self) -> bool:
        return self.summary is not None

    def begin(self, limits: Optional[Limits], relative: Optional[float] = None) -> None:
        lines = header_lines("panel", __version__, local_time(now(), True), self.named.where(),
                             self.named.line_settings(), limits, relative=relative)
        with self._lock:
            self.summary = Summary(limits.text if limits else None)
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
            self.summary = None

    def download(self) -> Tuple[int, Iterator[bytes]]:
        """The download's length in bytes and its pieces: the lines written so far, those that
        reached no file, and the summary of the section under way."""
        with self._lock:
            start, end = self._start, self._end
            tail = list(self._unwritten)
            if self._left_out:
                failure = self.copy_failure if not self._shared else self.write_failure
                tail.insert(0, f"# {self._left_out} lines left out here: {failure}")
            if self.summary is not None:
                tail += [f"# {line}" for line in self.summary.lines()]
        ending = "".join(line + "\n" for line in tail).encode()
        return end - start + len(ending), self._pieces(start, end, ending)

    def _pieces(self, start: int, end: int, ending: bytes) -> Iterator[bytes]:
        offset = start
        while offset < end and self._file is not None:
            piece = os.pread(self._file.fileno(), min(DOWNLOAD_PIECE, end - offset), offset)
            if not piece:
                raise OSError(f"the log file is shorter than the {end} bytes the panel wrote")
            offset += len(piece)
            yield piece
        if ending:
            yield ending

    def close(self) -> None:
        if self._file is not None:
            self._file.close()

    def _add(self, lines: List[str]) -> None:
        with self._lock:
            for line in lines:
                self._write(line)

    def _write(self, line: str) -> None:
        to_csv = self.csv.is_open and self.write_failure is None
        if to_csv and not self.csv.output.line(line):
            self.write_failure = self.csv.output.failure()
            to_csv = False
        if self._shared and to_csv and self._file is not None:
            # Its size, not a count of what went in: all that the CSV's writer put there.
            self._end = os.fstat(self._file.fileno()).st_size
        elif self._shared or not self._copy((line + "\n").encode()):
            if len(self._unwritten) == UNWRITTEN_LINES:
                self._left_out += 1
            self._unwritten.append(line)

    def _copy(self, data: bytes) -> bool:
        """Appends to the download's own file; a failure is kept, and no line follows it."""
        if self._file is None or self.copy_failure is not None:
            return False
        done = 0
        try:
            while done < len(data):
                done += os.pwrite(self._file.fileno(), data[done:], self._end + done)
        except OSError as error:
            self.copy_failure = (f"cannot write the download's file: "
                                 f"{os.strerror(error.errno or 0)}")
            return False
        self._end += len(data)
        return True


def _reader_of(path: str, written: os.stat_result) -> Optional[BinaryIO]:
    """The file being written, opened for reading; None when it is no regular file or its name
    is another file's now."""
    if not stat.S_ISREG(written.st_mode):
        return None
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return None
    mine = os.fstat(fd)
    if (mine.st_dev, mine.st_ino) != (written.st_dev, written.st_ino):
        os.close(fd)
        return None
    return os.fdopen(fd, "rb", buffering=0)
