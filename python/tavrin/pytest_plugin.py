"""pytest plugin: the meter named on pytest's command line as a fixture, and the readings with their
verdicts in the JUnit XML report.

    pytest --tavrin-device=/dev/ttyUSB0 --junitxml=report.xml -o junit_family=xunit1

    def test_contact(tavrin_meter, tavrin_record):
        tavrin_meter.start()
        assert tavrin_record(tavrin_meter.measure(), limits="10m:20m", name="contact")

An installed package registers it through the ``pytest11`` entry point; from a source checkout
load it with ``-p tavrin.pytest_plugin``. Properties of a test case belong to the xunit1 schema
of JUnit XML: pytest warns about them under its default, xunit2, though it writes them all the
same. Give --tavrin-device and its path as one word (with "="): pytest looks for its root
folder among the words of the command line before it knows this plugin's options.
"""

from __future__ import annotations

import math
from typing import Callable, Dict, Iterator, List, Optional, Union

import pytest

from ._recording import read_notes, replay_file, source_label
from .errors import TavrinError
from .limits import LimitsLike, as_limits, verdict
from .meter import Meter, Reading, is_simulated_identity
from .named_meter import SimulatedLine
from .ports import port_names

NO_METER = ("no meter named: give --tavrin-port N, --tavrin-device PATH or --tavrin-simulate to "
            "run the tests that measure")


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("tavrin", "tavrin micro-ohmmeter")
    group.addoption("--tavrin-port", type=int, metavar="N",
                    help="measure the meter on port N (1..8; TAVRIN_COM<N> names its device)")
    group.addoption("--tavrin-device", metavar="PATH",
                    help="measure the meter on this device (/dev/ttyUSB0, tcp://HOST:PORT)")
    group.addoption("--tavrin-simulate", action="store_true",
                    help="measure a simulated meter (tavrin-sim: TAVRIN_SIM, beside the package "
                         "or on PATH); its readings are marked simulated in the report")
    group.addoption("--tavrin-group", type=int, default=0, metavar="N",
                    help="the meter's group address (default 0)")
    group.addoption("--tavrin-address", type=int, default=0, metavar="N",
                    help="the meter's device address (default 0)")
    group.addoption("--tavrin-baud", type=int, default=9600, help="baud rate (default 9600)")
    group.addoption("--tavrin-timeout", type=float, default=1.0, metavar="SECONDS",
                    help="time-out of each exchange (default 1)")


def pytest_configure(config: pytest.Config) -> None:
    named = [flag for flag, given in (
        ("--tavrin-port", config.getoption("tavrin_port") is not None),
        ("--tavrin-device", config.getoption("tavrin_device") is not None),
        ("--tavrin-simulate", config.getoption("tavrin_simulate")),
    ) if given]
    if len(named) > 1:
        raise pytest.UsageError(f"{' and '.join(named)} each name a meter: give exactly one")


_SOURCE = pytest.StashKey[str]()


@pytest.fixture(scope="session")
def tavrin_meter(request: pytest.FixtureRequest) -> Iterator[Meter]:
    """The meter named on the command line, open for the whole session (closed at its end,
    a measurement it left running stopped first). Skips the test when no meter is named."""
    config = request.config
    port = config.getoption("tavrin_port")
    device = config.getoption("tavrin_device")
    simulate = config.getoption("tavrin_simulate")
    if port is None and device is None and not simulate:
        pytest.skip(NO_METER)
    group, address = config.getoption("tavrin_group"), config.getoption("tavrin_address")
    simulator = None
    if simulate:
        # The tool's own simulated line (tavrin-sim from TAVRIN_SIM, beside the package or on
        # PATH), with the settings the tool's measure --simulate would give it.
        for flag, value in (("--tavrin-group", group), ("--tavrin-address", address)):
            if not 0 <= value <= 15:
                raise pytest.UsageError(f"{flag}: {value} is not in 0..15")
        simulator = SimulatedLine(group, address)
    try:
        meter = Meter(port=port, device=simulator.path if simulator else device,
                      baud=config.getoption("tavrin_baud"),
                      timeout=config.getoption("tavrin_timeout"), group=group, address=address)
        with meter:
            config.stash[_SOURCE] = _source(meter, simulator is not None)
            yield meter
    finally:
        if simulator is not None:
            simulator.stop()


def _source(meter: Meter, simulate: bool) -> str:
    """Where the meter's readings come from, by the tool's rule: the simulated meter when it was
    asked for or its identity (*IDN?, asked once) says so; a replay of a recording as the
    recording says. A replay of a recording made without the identity is not asked for it."""
    device = meter.device if meter.device is not None else port_names()[meter._port - 1].device
    path = replay_file(device)
    notes = read_notes(path) if path is not None else None
    identity = ""
    if path is None or (notes is not None and notes.identity):
        try:
            identity = meter.query("*IDN?")
        except TavrinError:
            identity = ""
    simulated = simulate or is_simulated_identity(identity) or bool(notes and notes.simulated)
    return source_label(simulated, path is not None)


Recordable = Union[Reading, TavrinError]


def _value_text(value: float) -> str:
    return "inf" if math.isinf(value) else f"{value:.10g}"


def reading_properties(name: str, reading: Recordable, limits: LimitsLike,
                       source: Optional[str] = None) -> Dict[str, str]:
    """The JUnit properties of one reading: its value in ohm and as read, its status, the
    limits and their verdict, and where it came from."""
    band = as_limits(limits)
    measured = reading if isinstance(reading, Reading) else None
    status = reading.code if isinstance(reading, TavrinError) else reading.status
    properties = {f"{name}.status": str(status)}
    if measured is not None:
        properties[f"{name}.ohm"] = _value_text(measured.value_ohm)
        properties[f"{name}.value"] = str(measured)
    if band is not None:
        properties[f"{name}.limits"] = band.text
        properties[f"{name}.verdict"] = verdict(measured, band)
    if source:
        properties[f"{name}.source"] = source
    return properties


class RecordedReading:
    """What ``tavrin_record`` returns: true unless the reading failed or its verdict is FAIL.
    Its text names the reading, its value and the limits, so that a failed ``assert`` says why
    rather than ``assert False``."""

    def __init__(self, passed: bool, text: str) -> None:
        self.passed, self.text = passed, text

    def __bool__(self) -> bool:
        return self.passed

    def __eq__(self, other: object) -> bool:
        if isinstance(other, bool):
            return self.passed == other
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return self.text


def _recorded_text(label: str, reading: Recordable, properties: Dict[str, str]) -> str:
    if isinstance(reading, TavrinError):
        what = f"failed: {reading}"
    elif reading.status != 0:
        what = f"failed with status {reading.status}"
    else:
        what = str(reading)
    limits = properties.get(f"{label}.limits")
    verdict_text = properties.get(f"{label}.verdict")
    against = f", {verdict_text} against {limits}" if limits is not None else ""
    source = properties.get(f"{label}.source")
    return f"<{label}: {what}{against}{f' ({source})' if source else ''}>"


@pytest.fixture
def tavrin_record(request: pytest.FixtureRequest,
                  record_property: Callable[[str, object], None]) -> Callable[..., RecordedReading]:
    """``tavrin_record(reading, limits=None, name=None)`` puts a reading (or the TavrinError
    that took its place) and its verdict into the test's JUnit properties; returns False when
    the verdict is FAIL or the reading failed, True otherwise. Limits are the tool's text
    ("10m:20m", ":5k"), a (low, high) pair in ohms, or None. Names default to reading1, 2, ..."""
    taken: List[str] = []

    def record(reading: Recordable, limits: LimitsLike = None,
               name: Optional[str] = None) -> RecordedReading:
        label = name or f"reading{len(taken) + 1}"
        if label in taken:
            raise ValueError(f"a reading named {label!r} is recorded already in this test")
        taken.append(label)
        source = request.config.stash.get(_SOURCE, None)
        properties = reading_properties(label, reading, limits, source)
        for key, value in properties.items():
            record_property(key, value)
        passed = (isinstance(reading, Reading) and reading.status == 0 and
                  properties.get(f"{label}.verdict") != "FAIL")
        return RecordedReading(passed, _recorded_text(label, reading, properties))

    return record
