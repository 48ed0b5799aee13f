"""PyMeasure for the tavrin meter: an Instrument over :class:`tavrin.Meter` and the ResistanceLog
procedure, whose results file is PyMeasure's own (a commented header with the procedure and its
parameters, then the data columns).

    from pymeasure.experiment import Results, Worker, unique_filename
    from tavrin.pymeasure import ResistanceLog

    procedure = ResistanceLog(device="/dev/ttyUSB0", count=20, interval=0.5, limits="10m:20m")
    # A new results file per run: a second run into one file lands under the first's header.
    worker = Worker(Results(procedure, unique_filename(".", prefix="contact")))
    worker.start()
    worker.join(timeout=60)

Needs PyMeasure (Debian: python3-pymeasure; pip: tavrin[pymeasure]); ``import tavrin`` does not.
"""

from __future__ import annotations

import math
import time
from typing import Any, Dict, Optional

try:
    from pymeasure.adapters import Adapter
    from pymeasure.experiment import (BooleanParameter, FloatParameter, IntegerParameter,
                                      ListParameter, Parameter, Procedure)
    from pymeasure.instruments import Instrument
    from pymeasure.instruments.validators import strict_discrete_set
except ImportError as error:  # pragma: no cover - the message is what matters
    raise ImportError(
        f"tavrin.pymeasure needs PyMeasure ({error}): install python3-pymeasure (Debian) or "
        "tavrin[pymeasure]") from error

from . import errors
from .errors import TavrinError
from .limits import Limits, as_limits, verdict
from .meter import Meter, Pacing, Reading, is_simulated_identity

# The meter's ranges, as it names them (an upper-case M before OHM is milli).
RANGES = ("20MOHM", "200MOHM", "2OHM", "20OHM", "200OHM", "2KOHM", "20KOHM", "200KOHM")


class MeterAdapter(Adapter):
    """PyMeasure's adapter over an open :class:`tavrin.Meter`: a command is one select
    exchange, a query its select and poll exchanges; there is no read without a query."""

    def __init__(self, meter: Meter, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self.meter = meter

    def write(self, command: str) -> None:
        self.meter.write(command)

    def ask(self, command: str) -> str:
        return self.meter.query(command)

    def read(self) -> str:
        raise NotImplementedError("the meter answers a query within its exchange: use ask()")


class TavrinMeter(Instrument):
    """The micro-ohmmeter as a PyMeasure instrument. Give an open or closed
    :class:`tavrin.Meter`, or the arguments to make one (``device=``, ``port=``, ...); the
    meter is opened here and closed by :meth:`shutdown`."""

    range = Instrument.control(
        ":SENS:RES:RANG?", ":SENS:RES:RANG %s",
        """The measuring range, one of RANGES ("20MOHM" .. "200KOHM"). Setting one ends
        the automatic range choice.""",
        validator=strict_discrete_set, values=RANGES)

    auto_range = Instrument.control(
        ":SENS:RES:RANG:AUTO?", ":SENS:RES:RANG:AUTO %d",
        """True while the meter chooses the smallest range that holds the value.""",
        validator=strict_discrete_set, values={True: 1, False: 0}, map_values=True)

    def __init__(self, meter: Optional[Meter] = None, name: str = "tavrin micro-ohmmeter",
                 **settings: Any) -> None:
        if meter is None:
            meter = Meter(**settings)
        elif settings:
            raise TypeError("give a Meter or the settings of one, not both")
        self.meter = meter.open()
        super().__init__(MeterAdapter(meter), name, includeSCPI=True)

    @property
    def reading(self) -> Reading:
        """The present reading, in the unit of the range; the measurement is started first when
        it is not running (and stays on until :meth:`stop` or :meth:`shutdown`)."""
        if not self.meter.measuring:
            self.meter.start()
        return self.meter.measure()

    @property
    def resistance(self) -> float:
        """The present resistance in ohm (infinite when overrange or open); a failed reading
        raises its TavrinError."""
        return self.reading.value_ohm

    def reset(self) -> None:
        """Resets the meter (*RST): idle, its initial range, an empty error queue. A running
        measurement is stopped first, so that the Meter knows the meter is idle."""
        self.stop()
        self.meter.write("*RST")

    def stop(self) -> None:
        """Stops the measurement (ABORT) when it runs."""
        if self.meter.is_open and self.meter.measuring:
            self.meter.stop()

    def shutdown(self) -> None:
        """Stops the measurement and closes the meter."""
        try:
            self.meter.close()
        finally:
            super().shutdown()


COLUMNS = ["Time (s)", "Resistance (ohm)", "Unit", "Status", "Verdict", "Source"]


def data_row(elapsed: float, reading: Optional[Reading], code: int, limits: Optional[Limits],
             source: str) -> Dict[str, Any]:
    """One row of the results: a failed reading has no resistance (NaN) and no unit."""
    measured = reading is not None and code == 0
    return {
        "Time (s)": round(elapsed, 3),
        # Ten digits: the meter's own, without the tail of the unit's scaling.
        "Resistance (ohm)": float(f"{reading.value_ohm:.10g}") if measured else math.nan,
        "Unit": reading.unit if measured else "",
        "Status": code,
        "Verdict": verdict(reading if measured else None, limits),
        "Source": source,
    }


class ResistanceLog(Procedure):
    """Takes Count readings, one every Interval seconds, and judges each against Limits (the
    tool's LOW:HIGH, e.g. 10m:20m; empty for none). The meter is the one on Device, else on
    Port. A reading that fails is logged with its status; a failure of the port ends the run.
    Source says "simulated" when the meter names itself so in *IDN?."""

    count = IntegerParameter("Count", minimum=1, maximum=10**9, default=10)
    interval = FloatParameter("Interval", units="s", minimum=0, maximum=86400, default=1.0)
    limits = Parameter("Limits", default="")
    device = Parameter("Device", default="")
    port = IntegerParameter("Port", minimum=0, maximum=8, default=0)
    group = IntegerParameter("Group", minimum=0, maximum=15, default=0)
    address = IntegerParameter("Address", minimum=0, maximum=15, default=0)
    timeout = FloatParameter("Timeout", units="s", minimum=0, maximum=72000, default=1.0)
    meter_range = ListParameter("Range", choices=("AUTO",) + RANGES, default="AUTO")
    reset = BooleanParameter("Reset", default=False)

    DATA_COLUMNS = COLUMNS

    instrument: Optional[TavrinMeter] = None

    def startup(self) -> None:
        self._limits = as_limits(self.limits)
        if bool(self.device) == bool(self.port):
            raise ValueError("name the meter by Device or by Port (1..8), exactly one of them")
        meter = Meter(port=self.port or None, device=self.device or None, timeout=self.timeout,
                      group=self.group, address=self.address, reset=self.reset)
        self.instrument = TavrinMeter(meter)
        self.source = "simulated" if is_simulated_identity(self.instrument.id) else "meter"
        if self.meter_range == "AUTO":
            self.instrument.auto_range = True
        else:
            self.instrument.range = self.meter_range
        meter.start()

    def execute(self) -> None:
        assert self.instrument is not None
        began = time.monotonic()
        pacing = Pacing(self.interval, began)
        for taken in range(self.count):
            if taken and self._wait_until(time.monotonic() +
                                          pacing.wait_before_next(time.monotonic())):
                return
            self.emit("results", self._read(time.monotonic() - began))
            self.emit("progress", 100.0 * (taken + 1) / self.count)

    def _read(self, elapsed: float) -> Dict[str, Any]:
        assert self.instrument is not None
        try:
            reading: Optional[Reading] = self.instrument.meter.measure()
            code = reading.status if reading else errors.OK
        except TavrinError as error:
            # The tool's rule: a port that failed or a frame not written ends the run.
            if error.code < 0 or error.code == errors.ERR_WRITE:
                raise
            reading, code = None, error.code
        return data_row(elapsed, reading, code, self._limits, self.source)

    def _wait_until(self, due: float) -> bool:
        """Sleeps until ``due`` in short steps; True when the run is to stop."""
        while True:
            if self.should_stop():
                return True
            left = due - time.monotonic()
            if left <= 0:
                return False
            time.sleep(min(left, 0.05))

    def shutdown(self) -> None:
        if self.instrument is not None:
            self.instrument.shutdown()
            self.instrument = None
