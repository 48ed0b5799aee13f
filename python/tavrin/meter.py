"""The meter as a Python object: open and close, measure, pass SCPI through."""

from __future__ import annotations

import ctypes
import math
import operator
import os
import time
import warnings
import weakref
from dataclasses import dataclass
from typing import Iterator, List, Optional, Set, Tuple, Union

from . import errors
from ._library import (MAX_BYTE, MissingFunctionError, device_name, function, library, lock,
                       name_device)
from .errors import ArgumentError, StateError, check

Text = Union[str, bytes]

PORTS = range(1, 9)
# The units of the meter's answers.
OHMS_PER_UNIT = {"mOHM": 1e-3, "OHM": 1.0, "kOHM": 1e3}


@dataclass(frozen=True)
class Reading:
    """One measured value in the unit of the meter's range.

    ``status`` is 0, or 303 (``tavrin.errors.ERR_OVERRANGE``) when the value exceeds the range
    or the circuit is open: then ``value`` is infinite, so that no limit check passes it.
    """

    value: float
    unit: str
    status: int = errors.OK

    @property
    def overrange(self) -> bool:
        """True when the meter reported overrange or an open circuit."""
        return self.status == errors.ERR_OVERRANGE

    @property
    def value_ohm(self) -> float:
        """The value in ohm (infinite when overrange; NaN for a unit this package does not know)."""
        if self.overrange:
            return math.inf
        return self.value * OHMS_PER_UNIT.get(self.unit, math.nan)

    def __str__(self) -> str:
        return "overrange" if self.overrange else f"{self.value:g} {self.unit}"


def _encode(text: Text) -> bytes:
    """The bytes of a SCPI message; a NUL would cut the message short, so it is refused."""
    if isinstance(text, str):
        try:
            data = text.encode("latin-1")
        except UnicodeEncodeError as error:
            detail = f"the message has a character outside Latin-1: {error}"
            raise ArgumentError(-2, detail) from None
    else:
        data = bytes(text)
    if b"\0" in data:
        raise ArgumentError(-2, "the message contains a NUL character")
    return data


# Bytes that hold the serial layer's particulars of a failure (TAVRIN_SERIAL_DETAIL_SIZE).
_DETAIL_SIZE = 256


def _serial_failure() -> Tuple[int, str]:
    """The serial layer's last code and its particulars ("" when it has none); (0, "") when the
    library cannot say (tavrin.dll)."""
    try:
        last_detail = function("tavrin_serial_last_detail")
    except MissingFunctionError:
        return 0, ""
    text = ctypes.create_string_buffer(_DETAIL_SIZE)
    with lock:
        code = last_detail(text, len(text))
    return code, text.value.decode("latin-1")


def _named(code: int, text: str) -> Optional[str]:
    entry = errors.MESSAGES.get(code)
    return f"{entry.name if entry else f'serial code {code}'}: {text}" if text else None


def serial_detail() -> Optional[str]:
    """The serial layer's particulars of its last failure, as "NAME: text", or None when it has
    none (or the library cannot say: tavrin.dll). A replay:// port names the offset and both
    bytes of a mismatch here. Call it right after the call that failed."""
    return _named(*_serial_failure())


def _error(code: int, where: Optional[str] = None) -> errors.TavrinError:
    """The exception of a status, with the serial layer's code (``serial_code``) and its
    particulars (``serial_text``, also in ``detail``) as they stand right after the call, and
    the meter it concerns."""
    serial, text = _serial_failure()
    error = errors.error_class(code)(code, _named(serial, text), where)
    error.serial_code, error.serial_text = serial, text  # type: ignore[attr-defined]
    return error


def is_simulated_identity(identity: str) -> bool:
    """True when a meter's identity (its answer to ``*IDN?``) says it is the simulated one: its
    model, the second field of "MAKER,MODEL,SERIAL,VERSION", names it so. The one rule every
    face uses to mark readings ``simulated``; the tool has the same."""
    fields = identity.split(",")
    return len(fields) >= 2 and "SIMULATED" in fields[1].upper()


class Pacing:
    """When the readings of a series are due: on a grid of one every ``interval`` seconds from
    the first. A reading that took longer than its slot lets the slots it overran go by, so
    readings are never taken back to back to make up for them."""

    def __init__(self, interval: float, now: float) -> None:
        self._interval = interval
        self._due = now

    def wait_before_next(self, now: float) -> float:
        """The seconds to wait, from ``now``, before the next reading."""
        self._due += self._interval
        if self._interval > 0 and self._due < now:
            self._due += math.ceil((now - self._due) / self._interval) * self._interval
        return max(self._due - now, 0.0)


class Meter:
    """A tavrin micro-ohmmeter on a serial port.

    ``port`` is the port number 1..8 (1 when neither it nor ``device`` is given); ``device``
    names the device to open (a path such as ``/dev/ttyUSB0`` or a pty), and then a port number
    not used by another open meter is picked when ``port`` is not given. The remaining
    arguments are those of ``tavrin_init``: baud rate, time-out of each read and write in
    seconds, block check on or off, group and device address, and whether to send ``*RST``.

    Use it as a context manager: the meter opens on enter and closes on exit, also when the
    block raises. A measurement this object started is stopped on close.

    The driver's settings are process-wide: the block check of the last meter opened applies to
    every open meter. Meters with different address pairs may share a port; closing one of them
    leaves the others usable.
    """

    def __init__(
        self,
        port: Optional[int] = None,
        device: Optional[Union[str, "os.PathLike[str]"]] = None,
        baud: int = 9600,
        timeout: float = 1.0,
        block_check: bool = True,
        group: int = 0,
        address: int = 0,
        reset: bool = False,
    ) -> None:
        self.port = None if port is None else operator.index(port)
        self.device = None if device is None else os.fspath(device)
        self.baud = operator.index(baud)
        self.timeout = float(timeout)
        self.block_check = operator.index(block_check)
        self.group = operator.index(group)
        self.address = operator.index(address)
        self.reset = operator.index(reset)
        self._id = 0
        self._port = 0
        self._measuring = False
        self._resume = False  # reopen() owes a start()
        # measure()'s outputs, made once: a read costs the driver's call and little more.
        self._value = ctypes.c_double(0.0)
        self._value_ref = ctypes.byref(self._value)
        self._unit = ctypes.create_string_buffer(MAX_BYTE)

    @property
    def id(self) -> int:
        """The driver's instrument ID (1..15) while open, 0 otherwise."""
        return self._id

    @property
    def is_open(self) -> bool:
        return self._id != 0

    @property
    def measuring(self) -> bool:
        """True between a successful start() and stop() of this object."""
        return self._measuring

    def open(self) -> "Meter":
        """Opens the meter (nothing happens when it is open already) and returns it."""
        return self._open()

    def reopen(self) -> "Meter":
        """Opens the meter again after its port failed (an adapter unplugged and plugged in, a
        device server restarted), with every setting it had: port number, device, baud rate,
        time-out, block check, addresses and reset; a measurement this object had started is
        started again. What is left of the old connection is closed without sending anything.
        While the meter cannot be reached this raises like open() and the meter stays closed;
        call it again later (the measurement to start again is remembered)."""
        with lock:
            hint = self._port
            self._resume = self._resume or self._measuring
            self._close(raise_stop_failure=False, stop=False)
            self._open(hint)
            if self._resume:
                self.start()
                self._resume = False
        return self

    def _open(self, hint: int = 0) -> "Meter":
        with lock:
            if self.is_open:
                return self
            # Every decision below is made on these meters: held here, none of them is collected
            # (and closed) half-way, and a collected one's close waits until the lock is free.
            alive = list(_open_meters)  # noqa: F841
            library()  # a driver that does not load fails here, before anything has changed
            port = self._choose_port(hint)
            # A port number out of range is left to tavrin_init, which names it as argument 1.
            named = self.device is not None and port in PORTS and not _meters_on(port)
            if named:
                check(name_device(port, self.device))
            instrument = ctypes.c_int(0)
            code = self._init(port, self.reset, instrument)
            if code != errors.OK:
                # Taken now: freeing the slot below runs the serial layer again.
                failure = _error(code, self._where(port))
                if not (-8 <= code <= -1 or code == errors.ERR_NO_SLOT):
                    self._free_failed_slot(port)
                    # A port that failed to open again is closed for its other meters too.
                    _reopen(port)
                if named:
                    name_device(port, None)
                raise failure
            if named:
                _named_ports.add(port)
            self._id, self._port = instrument.value, port
            _open_meters.add(self)
        return self

    def close(self) -> None:
        """Stops a measurement this object started, then closes the meter. Closing a closed
        meter does nothing. A failed stop is raised once the meter is closed."""
        self._close(raise_stop_failure=True)

    def __enter__(self) -> "Meter":
        return self.open()

    def __exit__(self, exc_type, exc, traceback) -> None:
        # A failure inside the block is what the caller needs to see, not a failed stop after it.
        self._close(raise_stop_failure=exc_type is None)

    def __del__(self) -> None:
        # A collection may run this inside any call of this thread, open() included: the close
        # then waits until that call has let the driver go.
        if getattr(self, "_id", 0):
            try:
                warnings.warn(f"unclosed {self!r}", ResourceWarning, source=self)
                instrument, port = self._id, self._port
                self._id = self._port = 0
                self._measuring = False
                _open_meters.discard(self)
                lock.run_when_free(lambda: _close_abandoned(instrument, port))
            except Exception:
                pass

    def __repr__(self) -> str:
        where = self.device if self.device is not None else f"port {self.port or 1}"
        state = f"id {self._id}" if self._id else "closed"
        return f"<tavrin.Meter {where} group {self.group} address {self.address}, {state}>"

    def _where(self, port: int) -> str:
        """The meter a failure concerns, as the tool names it: "/dev/ttyUSB0 (port 1)"."""
        if self.device is not None:
            return f"{self.device} (port {port})"
        return f"port {port} ({device_name(port)})" if port in PORTS else f"port {port}"

    def _check(self, code: int) -> None:
        """check(), with the serial layer's particulars and the meter's name."""
        if code != errors.OK:
            raise _error(code, self._where(self._port or self.port or 1))

    def _init(self, port: int, reset: int, instrument: ctypes.c_int) -> int:
        return library().tavrin_init(
            port, self.baud, self.timeout, self.block_check, self.group, self.address, reset,
            ctypes.byref(instrument),
        )

    def _free_failed_slot(self, port: int) -> None:
        # A reset that failed leaves the slot taken and its port open without handing out the
        # ID; opening the pair again without reset names the slot, so that it can be freed.
        probe = ctypes.c_int(0)
        if self._init(port, 0, probe) != errors.OK:
            return
        if not any(meter._id == probe.value for meter in _open_meters):
            _release_slot(probe.value, port)

    def _choose_port(self, hint: int = 0) -> int:
        if self.port is not None:
            others = _meters_on(self.port)
            if self.device is not None and others and others[0].device != self.device:
                raise ArgumentError(
                    -1, f"port {self.port} is open on another device by {others[0]!r}")
            return self.port
        if self.device is None:
            return 1
        for meter in _open_meters:
            if meter.device == self.device:
                return meter._port
        if hint in PORTS and not _meters_on(hint):
            return hint
        for port in PORTS:
            if not _meters_on(port):
                return port
        raise ArgumentError(-1, "all eight port numbers are in use by open meters")

    def _close(self, raise_stop_failure: bool, stop: bool = True) -> None:
        with lock:
            if not self.is_open:
                return
            stop_failure: Optional[errors.TavrinError] = None
            sharing = [m for m in _open_meters if m is not self and m._id == self._id]
            if stop and self._measuring and not sharing:
                try:
                    self.stop()
                except errors.TavrinError as error:
                    stop_failure = error
            _open_meters.discard(self)
            instrument, port = self._id, self._port
            self._id = self._port = 0
            self._measuring = False
            # 232 from tavrin_close: the slot is free already, which is what closing is for;
            # -1 cannot come from an ID the driver handed out.
            if not sharing:
                _release_slot(instrument, port)
            if port in _named_ports and not _meters_on(port):
                # The naming was this package's: the port opens its default device again.
                name_device(port, None)
                _named_ports.discard(port)
        if stop_failure is not None and raise_stop_failure:
            raise stop_failure

    def _instrument(self) -> int:
        if not self.is_open:
            raise StateError(errors.ERR_NOT_OPEN, "open the meter first, or use it in a with block")
        return self._id

    def start(self) -> None:
        """Starts a measurement (INIT)."""
        with lock:
            self._check(library().tavrin_meas_start(self._instrument()))
            self._measuring = True

    def stop(self) -> None:
        """Stops the measurement (ABORT)."""
        with lock:
            self._check(library().tavrin_meas_stop(self._instrument()))
            self._measuring = False

    def measure(self) -> Reading:
        """Reads the present value. The meter must be measuring (start()), else StateError."""
        with lock:
            # The outputs belong to this meter: they are taken before another thread may read.
            code = library().tavrin_meas_read(self._instrument(), self._value_ref, self._unit)
            if code == errors.ERR_OVERRANGE:
                return Reading(math.inf, "OHM", code)
            self._check(code)
            value, unit = self._value.value, self._unit.value
        return Reading(value, unit.decode("ascii", "replace"), code)

    def readings(self, count: Optional[int] = None, interval: float = 1.0) -> Iterator[Reading]:
        """Yields ``count`` readings (endlessly when None), one every ``interval`` seconds.

        Starts the measurement unless this object has started it, and then stops it again when
        the iterator ends: exhausted, closed, left by ``break`` or by an exception.
        """
        if count is not None and operator.index(count) < 0:
            raise ValueError("count must not be negative")
        if not interval >= 0:
            raise ValueError("interval must be zero or more seconds")
        return self._readings(count, float(interval))

    def _readings(self, count: Optional[int], interval: float) -> Iterator[Reading]:
        started = not self._measuring
        if started:
            self.start()
        try:
            pacing = Pacing(interval, time.monotonic())
            taken = 0
            while count is None or taken < count:
                if taken:
                    delay = pacing.wait_before_next(time.monotonic())
                    if delay > 0:
                        time.sleep(delay)
                yield self.measure()
                taken += 1
        except BaseException:
            if started and self._measuring:
                try:
                    self.stop()
                except errors.TavrinError:
                    pass
            raise
        if started and self._measuring:
            self.stop()

    def write(self, text: Text) -> None:
        """Sends a SCPI command (a line feed is added)."""
        data = ctypes.create_string_buffer(_encode(text))
        with lock:
            self._check(library().tavrin_send_scpi(self._instrument(), data))

    def query(self, text: Text) -> str:
        """Sends a SCPI query and returns the meter's answer without its line end."""
        data = ctypes.create_string_buffer(_encode(text))
        answer = ctypes.create_string_buffer(MAX_BYTE)
        with lock:
            self._check(library().tavrin_receive_scpi(self._instrument(), data, answer))
        return answer.value.decode("latin-1")


# Weak, so that a meter dropped without close() is still collected (and closed by __del__).
_open_meters: "weakref.WeakSet[Meter]" = weakref.WeakSet()
_named_ports: Set[int] = set()  # ports whose device this package named


def _meters_on(port: int) -> List[Meter]:
    return [meter for meter in _open_meters if meter._port == port]


def _close_abandoned(instrument: int, port: int) -> None:
    """The close of a meter collected without close(): its slot unless an open meter shares it,
    and its port's naming once no open meter uses the port."""
    with lock:
        if not any(meter._id == instrument for meter in _open_meters):
            _release_slot(instrument, port)
        if port in _named_ports and not _meters_on(port):
            name_device(port, None)
            _named_ports.discard(port)


def _release_slot(instrument: int, port: int) -> None:
    """Frees a slot. Its port closes with it, also for every other instrument on the port, so
    the port is opened again for the meters of this process that still use it."""
    library().tavrin_close(instrument)
    _reopen(port)


def _reopen(port: int) -> None:
    for meter in {m._id: m for m in _meters_on(port)}.values():
        meter._init(port, 0, ctypes.c_int(0))
