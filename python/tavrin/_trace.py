"""--trace for python -m tavrin: every chunk of bytes the driver writes, receives or discards, one
line each on stderr, decoded as the tool decodes it (control characters by name, each check
character judged against the text it closes)."""

from __future__ import annotations

import ctypes
import errno
import os
from typing import List, Optional, TextIO, Tuple

from ._library import MissingFunctionError, library, lock

STX, ETX, EOT, ENQ, ACK, NAK = 0x02, 0x03, 0x04, 0x05, 0x06, 0x15
OUT, IN, DISCARD = 0, 1, 2
_HEADER_BYTES = 6  # group digit twice, device digit twice, two code letters
_CONTROL = ("NUL SOH STX ETX EOT ENQ ACK BEL BS HT LF VT FF CR SO SI DLE DC1 DC2 DC3 DC4 NAK "
            "SYN ETB CAN EM SUB ESC FS GS RS US").split()
IDLE, HEADER, AFTER_HEADER, TEXT, CHECK, EXPECT_BLOCK = range(6)


def byte_name(byte: int) -> str:
    if byte < len(_CONTROL):
        return f"<{_CONTROL[byte]}>"
    if byte == 0x7F:
        return "<DEL>"
    if byte > 0x7F:
        return f"<x{byte:02X}>"
    return chr(byte)


class _Stream:
    def __init__(self) -> None:
        self.state = IDLE
        self.header_left = 0
        self.check = 0


class TraceDecoder:
    """Follows the frames both ways, so that it can judge each check character."""

    def __init__(self, block_check: bool) -> None:
        self.block_check = block_check
        self.out, self.into = _Stream(), _Stream()

    def line(self, direction: int, data: bytes, ms_since_start: float) -> str:
        wire, text = self.parts(direction, data, ms_since_start)
        return f"{wire}  {text}"

    def parts(self, direction: int, data: bytes, ms_since_start: float) -> Tuple[str, str]:
        """The line split where the decoded text begins: a recording puts "# " there."""
        text: List[str] = []
        for byte in data:
            if direction == OUT:
                self._decode_out(byte, text)
            elif direction == IN:
                self._decode_in(byte, text)
            else:
                # Shown already when they arrived; they do not move the frame state again.
                text.append(byte_name(byte))
        arrow = {OUT: ">>", IN: "<<"}.get(direction, "--")
        hexes = " ".join(f"{byte:02X}" for byte in data)
        return f"{ms_since_start:10.3f} {arrow} {hexes}", "".join(text)

    def _decode_text(self, stream: _Stream, byte: int, text: List[str]) -> bool:
        if stream.state == CHECK:
            expected = stream.check | 0x80
            mark = f"[check {byte:02X}"
            text.append(f"{mark} good]" if byte == expected else
                        f"{mark} bad, expected {expected:02X}]")
            stream.state = IDLE
            return True
        if stream.state != TEXT:
            return False
        stream.check ^= byte
        text.append(byte_name(byte))
        if byte == ETX:
            stream.state = CHECK if self.block_check else IDLE
        return True

    def _decode_out(self, byte: int, text: List[str]) -> None:
        out = self.out
        if self._decode_text(out, byte, text):
            return
        text.append(byte_name(byte))
        if out.state == HEADER:
            out.header_left -= 1
            if out.header_left == 0:
                out.state = AFTER_HEADER
            return
        if out.state == AFTER_HEADER:
            out.state = TEXT if byte == STX else IDLE
            out.check = 0
            if byte == ENQ:  # the meter answers a poll frame with its block
                self.into.state = EXPECT_BLOCK
            return
        if byte == EOT:
            out.state, out.header_left = HEADER, _HEADER_BYTES
        elif byte == NAK:
            self.into.state = EXPECT_BLOCK  # the meter sends its block again
        elif byte == ACK:
            self.into.state = IDLE

    def _decode_in(self, byte: int, text: List[str]) -> None:
        if self._decode_text(self.into, byte, text):
            return
        text.append(byte_name(byte))
        if self.into.state == EXPECT_BLOCK:
            # Any byte but EOT (the refusal) opens the answer block.
            self.into.state = IDLE if byte == EOT else TEXT
            self.into.check = 0


_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                             ctypes.POINTER(ctypes.c_ubyte), ctypes.c_size_t, ctypes.c_int64)


# The first line of every recording (--record): replay:// takes only files that begin with it.
RECORDING_MAGIC = "# tavrin-trace 1"


class Trace:
    """Sends the driver's trace to ``out`` (--trace) and to ``record`` (--record, a file it then
    owns and closes, named ``record_name`` in messages), either may be None, inside a
    with-block. Times count from ``start_ns`` on the monotonic clock (time.monotonic_ns(), the
    driver's clock)."""

    def __init__(self, out: Optional[TextIO], block_check: bool, start_ns: int,
                 record: Optional[TextIO] = None, record_name: str = "the recording") -> None:
        self.out, self.start_ns, self.record = out, start_ns, record
        self.record_name = record_name
        self.record_error: Optional[OSError] = None
        self.decoder = TraceDecoder(block_check)
        self._callback = _CALLBACK(self._on_bytes)  # kept alive while the driver holds it
        try:
            self._set = library().tavrin_serial_set_trace
        except AttributeError:
            raise MissingFunctionError(
                "the loaded tavrin library has no tavrin_serial_set_trace: --trace needs the "
                "Linux library (libtavrin.so 1.8 or later)") from None
        self._set.argtypes = [_CALLBACK, ctypes.c_void_p]
        self._set.restype = None

    def _on_bytes(self, _context, _port, direction, data, count, time_ns) -> None:
        wire, text = self.decoder.parts(direction, ctypes.string_at(data, count),
                                        (time_ns - self.start_ns) / 1e6)
        if self.out is not None:
            try:
                self.out.write(f"{wire}  {text}\n")
                self.out.flush()
            except (OSError, ValueError):
                pass  # a trace that cannot be shown must not break the exchange under way
        self._record_line(f"{wire}  # {text}")

    def _record_line(self, line: str) -> None:
        """Nothing more is written after the first failure: the recording stays cut there."""
        if self.record is None or self.record_error is not None:
            return
        try:
            self.record.write(line + "\n")
            self.record.flush()
        except OSError as error:
            self.record_error = error
        except ValueError:  # closed under it
            self.record_error = OSError(errno.EBADF, os.strerror(errno.EBADF))

    def note(self, line: str) -> None:
        """A comment line in the recording ("# end: 3 readings"), checked like every line."""
        self._record_line(line)

    @property
    def record_ok(self) -> bool:
        return self.record_error is None

    def record_failure(self) -> str:
        """The failure's sentence: "cannot write run.trace: No space left on device"."""
        error = self.record_error
        reason = os.strerror(error.errno) if error is not None and error.errno else str(error)
        return f"cannot write {self.record_name}: {reason}"

    def close_record(self) -> bool:
        """Closes the recording (a failed close is a failed write); False when anything
        failed."""
        if self.record is not None:
            record, self.record = self.record, None
            try:
                record.close()
            except OSError as error:
                self.record_error = self.record_error or error
        return self.record_ok

    def __enter__(self) -> "Trace":
        with lock:
            self._set(self._callback, None)
        return self

    def __exit__(self, *exc) -> None:
        with lock:
            self._set(_CALLBACK(), None)
        self.close_record()

