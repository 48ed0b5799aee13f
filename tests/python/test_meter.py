"""tavrin.Meter against the simulated meter on a pty."""

from __future__ import annotations

import ctypes
import gc
import math
import threading
import time
from typing import List, Tuple

import pytest

import tavrin
import tavrin._library
from conftest import SILENCE, TIMEOUT, operation_condition
from tavrin import MESSAGES
from tavrin import meter as meter_module


def open_meter(device: str, **settings) -> tavrin.Meter:
    settings.setdefault("timeout", TIMEOUT)
    return tavrin.Meter(device=device, **settings)


@pytest.mark.parametrize(
    "resistance, sim_options, value, unit",
    [
        ("0.012345", [], 12.345, "mOHM"),
        ("150", [], 150.0, "OHM"),
        ("15000", [], 15.0, "kOHM"),
        # Without a unit mark the driver asks for the range and scales the value itself.
        ("0.012345", ["--no-unit-mark"], 12.345, "mOHM"),
        ("15000", ["--no-unit-mark"], 15.0, "kOHM"),
    ],
)
def test_measure_in_the_range_of_the_value(simulator, resistance, sim_options, value, unit):
    sim = simulator("-r", resistance, *sim_options)
    with open_meter(sim.path) as meter:
        meter.start()
        reading = meter.measure()
    assert reading == tavrin.Reading(pytest.approx(value, rel=1e-4), unit, 0)
    assert reading.value_ohm == pytest.approx(float(resistance), rel=1e-4)
    assert not reading.overrange


def test_write_sets_the_range_and_query_reads_it_back(sim):
    with open_meter(sim.path) as meter:
        assert meter.query("*IDN?").startswith("TAVRIN,")
        meter.write(":SENS:RES:RANG 2OHM")
        assert meter.query(":SENS:RES:RANG?") == "2OHM"
        meter.start()
        reading = meter.measure()
    assert (reading.unit, reading.value) == ("OHM", pytest.approx(0.012345, rel=1e-3))


@pytest.mark.parametrize(
    "sim_options",
    [
        ["-r", "open"],
        ["-r", "open", "--no-unit-mark"],  # the meter's overload value, no unit mark
        ["-r", "1", "--range", "20MOHM"],  # the overrange bit
    ],
)
def test_overrange_is_a_reading_that_no_limit_passes(simulator, sim_options):
    sim = simulator(*sim_options)
    with open_meter(sim.path) as meter:
        meter.start()
        reading = meter.measure()
    assert reading.status == 303 and reading.overrange
    assert reading.value_ohm == math.inf and reading.value == math.inf
    assert str(reading) == "overrange"



def expect(error_class, code, call):
    with pytest.raises(error_class) as caught:
        call()
    assert caught.value.code == code
    assert caught.value.message == MESSAGES[code].text
    assert caught.value.name == MESSAGES[code].name
    return caught.value


@pytest.mark.parametrize(
    "sim_options, settings",
    [
        (["--silent-count", "1", "--silent-frames", "0"], {}),
        ([], {"address": 2}),  # a meter at another address stays silent
    ],
    ids=["silence", "wrong-address"],
)
def test_no_answer_raises_a_timeout_within_a_generous_bound(simulator, sim_options, settings):
    sim = simulator(*sim_options)
    with open_meter(sim.path, timeout=SILENCE, **settings) as meter:
        began = time.monotonic()
        error = expect(tavrin.TavrinTimeoutError, 231, lambda: meter.query("*IDN?"))
        assert time.monotonic() - began < 20
    assert isinstance(error, TimeoutError)


def test_a_refusal_raises_refused_error(simulator):
    sim = simulator("--refuse-count", "1")
    with open_meter(sim.path) as meter:
        expect(tavrin.RefusedError, 301, lambda: meter.write("*CLS"))
        meter.write("*CLS")


@pytest.mark.parametrize(
    "sim_option, code",
    [("--overlong-count", 305), ("--nak-count", 300)],
)
def test_protocol_failures_raise_protocol_error_and_the_next_exchange_works(
        simulator, sim_option, code):
    sim = simulator(sim_option, "6" if code == 300 else "1")
    with open_meter(sim.path) as meter:
        expect(tavrin.ProtocolError, code, lambda: meter.query("*IDN?"))
        assert meter.query("*IDN?").startswith("TAVRIN,")


def test_reading_before_start_raises_state_error(sim):
    with open_meter(sim.path) as meter:
        expect(tavrin.StateError, 302, meter.measure)
    expect(tavrin.StateError, 232, meter.measure)  # closed again


@pytest.mark.parametrize(
    "settings, code",
    [
        ({"port": 9}, -1),
        ({"port": 0}, -1),
        ({"baud": 1199}, -2),
        ({"baud": 19201}, -2),
        ({"timeout": -0.1}, -3),
        ({"timeout": math.nan}, -3),
        ({"timeout": 72000.5}, -3),
        ({"block_check": 2}, -4),
        ({"group": 16}, -5),
        ({"address": -1}, -6),
        ({"reset": 2}, -7),
    ],
)
def test_arguments_out_of_range_raise_argument_error(sim, settings, code):
    meter = open_meter(sim.path, **settings)
    error = expect(tavrin.ArgumentError, code, meter.open)
    assert isinstance(error, ValueError) and not meter.is_open


@pytest.mark.parametrize(
    "message, detail",
    [("X" * 245, None), ("*IDN\0?", "NUL"), ("RANG 2\u03a9", "Latin-1")],
    ids=["too-long", "nul", "not-latin-1"],
)
def test_messages_that_cannot_be_sent_raise_argument_error_and_send_nothing(sim, message, detail):
    with open_meter(sim.path) as meter:
        error = expect(tavrin.ArgumentError, -2, lambda: meter.query(message))
        assert detail is None or detail in error.detail
        # Nothing half-sent is waiting on the line: the next exchange is clean.
        assert meter.query("*IDN?").startswith("TAVRIN,")


def test_port_failures_raise_port_error(sim, tmp_path):
    error = expect(tavrin.PortError, -103, open_meter(str(tmp_path / "absent")).open)
    assert isinstance(error, OSError)
    expect(tavrin.PortError, -106, open_meter("/dev/null").open)
    with open_meter(sim.path, port=1):
        # The same device through another port number: the line is held.
        expect(tavrin.PortError, -105, open_meter(sim.path, port=2, address=2).open)



def test_errors_name_the_meter_they_concern(simulator, tmp_path, monkeypatch):
    absent = str(tmp_path / "absent")
    error = expect(tavrin.PortError, -103, open_meter(absent).open)
    assert error.where == f"{absent} (port 1)" and str(error).startswith(f"{absent} (port 1): ")
    monkeypatch.setenv("TAVRIN_COM3", absent)
    error = expect(tavrin.PortError, -103, tavrin.Meter(port=3, timeout=SILENCE).open)
    assert str(error).startswith(f"port 3 ({absent}): ")
    # A failure of an open meter too.
    silent = simulator("--silent-count", "1", "--silent-frames", "0")
    with open_meter(silent.path, timeout=SILENCE) as meter:
        error = expect(tavrin.TavrinTimeoutError, 231, lambda: meter.query("*IDN?"))
        assert error.where == f"{silent.path} (port {meter._port})"


def test_with_block_left_by_an_exception_stops_and_frees_the_slot(sim):
    others = [open_meter(sim.path, group=1, address=a).open() for a in range(14)]
    with pytest.raises(RuntimeError, match="inside"):
        with open_meter(sim.path) as meter:
            meter.start()
            # Fifteen slots hold fifteen address pairs: a sixteenth pair finds none.
            expect(tavrin.StateError, 220, open_meter(sim.path, group=1, address=15).open)
            raise RuntimeError("inside the block")
    assert not meter.is_open
    open_meter(sim.path, group=1, address=15).open()
    assert operation_condition(sim.path) & 16 == 0, "ABORT was not sent on the way out"
    for other in others:
        other.close()


def test_a_reset_that_fails_leaves_neither_the_slot_nor_the_port_held(simulator):
    sim = simulator("--silent-count", "1", "--silent-frames", "0")
    failed = open_meter(sim.path, port=1, reset=True, timeout=SILENCE)
    expect(tavrin.TavrinTimeoutError, 231, failed.open)
    assert not failed.is_open
    # A port still held would make the same device busy through any other port number.
    with open_meter(sim.path, port=2, timeout=SILENCE) as meter:
        assert meter.id == 1


def test_closing_one_meter_leaves_its_neighbour_on_the_line_working(simulator):
    sim = simulator("-a", "1:1,1:2")
    with open_meter(sim.path, group=1, address=1) as first:
        with open_meter(sim.path, group=1, address=2) as second:
            assert second.query("*IDN?").endswith(",12,1.8")
        assert first.query("*IDN?").endswith(",11,1.8")


def test_a_device_name_given_to_a_meter_is_undone_on_close(sim, tmp_path, monkeypatch):
    with open_meter(sim.path) as meter:
        assert tavrin.port_names()[meter._port - 1].device == sim.path
    monkeypatch.setenv("TAVRIN_COM1", str(tmp_path / "absent"))
    expect(tavrin.PortError, -103, tavrin.Meter(port=1, timeout=SILENCE).open)


def test_a_neighbour_that_fails_to_open_leaves_the_line_working(simulator):
    # Each simulated meter refuses its first text frame.
    sim = simulator("-a", "1:1,1:2", "--refuse-count", "1")
    with open_meter(sim.path, group=1, address=1) as first:
        expect(tavrin.RefusedError, 301, lambda: first.write("*CLS"))
        expect(tavrin.RefusedError, 301, open_meter(sim.path, group=1, address=2, reset=True).open)
        assert first.query("*IDN?").endswith(",11,1.8")


def test_two_meters_at_the_factory_pair_on_two_ports_each_read_their_own(simulator):
    # The common two-fixture bench: both meters answer at group 0, address 0.
    first_sim, second_sim = simulator("-r", "0.012345"), simulator("-r", "150")
    with open_meter(first_sim.path, port=1) as first, open_meter(second_sim.path, port=2) as second:
        assert first.id != second.id
        first.start()
        second.start()
        assert (first.measure().unit, second.measure().unit) == ("mOHM", "OHM")
        second.stop()
        second.close()
        assert first.measure().value == pytest.approx(12.345, rel=1e-4), "the first port is open"


def test_two_threads_on_one_line_do_not_mix_their_exchanges(simulator):
    sim = simulator("-a", "1:1,1:2")
    failures = []

    def ask(meter: tavrin.Meter, suffix: str) -> None:
        try:
            for _ in range(30):
                assert meter.query("*IDN?").endswith(suffix)
        except BaseException as error:  # noqa: BLE001 - reported by the main thread
            failures.append(error)

    with open_meter(sim.path, group=1, address=1) as first, open_meter(sim.path, group=1, address=2) as second:
        threads = [threading.Thread(target=ask, args=(first, ",11,1.8")),
                   threading.Thread(target=ask, args=(second, ",12,1.8"))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
    assert failures == []



def test_readings_start_and_stop_the_measurement(sim):
    with open_meter(sim.path) as meter:
        readings = list(meter.readings(count=3, interval=0.01))
        assert [r.unit for r in readings] == ["mOHM"] * 3
        assert not meter.measuring
        assert operation_condition(sim.path) & 16 == 0


def test_leaving_the_loop_early_stops_the_measurement(sim):
    with open_meter(sim.path) as meter:
        for taken, _ in enumerate(meter.readings(interval=0), start=1):
            if taken == 2:
                break
        assert not meter.measuring
        assert operation_condition(sim.path) & 16 == 0


def test_readings_keep_a_measurement_started_by_the_caller(sim):
    with open_meter(sim.path) as meter:
        meter.start()
        assert len(list(meter.readings(count=2, interval=0))) == 2
        assert meter.measuring


def test_a_failure_inside_the_loop_comes_out_as_itself(simulator):
    # The meter goes silent for good after a few frames; the failed ABORTs on the way out must
    # not replace the time-out that ended the loop.
    sim = simulator("--silent-skip", "12", "--silent-count", "1",
                    "--silent-frames", "0")
    taken = []
    with pytest.raises(tavrin.TavrinTimeoutError) as caught:
        with open_meter(sim.path, timeout=SILENCE) as meter:
            for reading in meter.readings(interval=0):
                taken.append(reading)
    assert caught.value.__context__ is None, "a later failure took the place of the first"
    assert taken and not meter.is_open


class _DriverLog:
    """Wraps the driver functions that close a slot or undo a port's naming, and notes each
    call with whether it came while ``inside`` was set."""

    def __init__(self, monkeypatch: pytest.MonkeyPatch) -> None:
        self.inside = False
        self.calls: List[Tuple[str, bool]] = []
        lib = tavrin._library.library()
        for name in ("tavrin_close", "tavrin_serial_set_device"):
            monkeypatch.setattr(lib, name, self._wrap(name, getattr(lib, name)))

    def _wrap(self, name: str, function):
        def logged(*args):
            if name == "tavrin_close" or args[1] is None:
                self.calls.append((name, self.inside))
            return function(*args)
        return logged


def _abandon(meter: tavrin.Meter) -> None:
    """Leaves an open meter in a reference cycle, so that only a collection finalises it."""
    meter.cycle = meter


def test_a_meter_collected_inside_open_leaves_the_new_meter_its_device(sim, monkeypatch):
    # The old meter's finaliser must not close its slot and undo the naming of the port that the
    # new meter has already chosen: the new one would open the port's default device.
    log = _DriverLog(monkeypatch)
    _abandon(open_meter(sim.path).open())
    real_c_int = ctypes.c_int

    def collecting_c_int(*args):
        log.inside = True
        gc.collect()
        return real_c_int(*args)

    gc.disable()
    try:
        monkeypatch.setattr(meter_module.ctypes, "c_int", collecting_c_int)
        meter = open_meter(sim.path).open()
        monkeypatch.setattr(meter_module.ctypes, "c_int", real_c_int)
    finally:
        gc.enable()
    log.inside = False
    assert not [call for call in log.calls if call[1]], "the driver was called inside open()"
    assert meter.query("*IDN?").startswith("TAVRIN")
    meter.close()
    gc.collect()
    assert not meter_module._open_meters and not meter_module._named_ports


def test_a_finaliser_inside_a_driver_call_waits_until_the_call_ends(simulator, monkeypatch):
    sim = simulator("-a", "1:1,1:2")
    log = _DriverLog(monkeypatch)
    keep = open_meter(sim.path, group=1, address=2).open()
    _abandon(open_meter(sim.path, group=1, address=1).open())
    with tavrin._library.lock:  # a call in progress on this thread
        log.inside = True
        gc.collect()
        assert log.calls == []
        log.inside = False
    assert log.calls == [("tavrin_close", False)], "the close runs once the lock is free"
    assert keep.query("*IDN?").startswith("TAVRIN"), "the other meter on the port still works"
    keep.close()
    assert not meter_module._named_ports


@pytest.mark.parametrize("took, waits", [
    (0.01, [0.04]),         # on time: the rest of the slot
    (0.051, [0.049]),       # overran one slot: that one is skipped, the next is waited for
    (0.23, [0.02]),         # overran four slots
    (0.0, [0.05, 0.05]),    # readings that take no time: one every interval
])
def test_pacing_lets_overrun_slots_go_by_instead_of_catching_up(took, waits):
    from tavrin.meter import Pacing
    pacing = Pacing(0.05, now=100.0)
    now = 100.0
    for wait in waits:
        now += took
        assert pacing.wait_before_next(now) == pytest.approx(wait, abs=1e-9)
        now += wait
        took = 0.0


@pytest.mark.parametrize("identity, simulated", [
    ("TAVRIN,SIMULATED MICRO-OHMMETER,00,1.8", True),
    ("TAVRIN,simulated micro-ohmmeter,3F,1.8", True),
    ("TAVRIN,MICRO-OHMMETER,A9XK3QZ1,1.8", False),
    ("TAVRIN,MICRO-OHMMETER,SIMULATED,1.8", False),  # a serial number is not the model
    ("SIMULATED", False),
    ("", False),
])
def test_only_the_model_field_marks_the_simulated_meter(identity, simulated):
    assert tavrin.meter.is_simulated_identity(identity) is simulated
