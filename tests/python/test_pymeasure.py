"""tavrin.pymeasure run headless through PyMeasure's own Results and Worker against the
simulated meter; the results file is PyMeasure's format."""

from __future__ import annotations

import math
import threading
import time

import pytest

from conftest import SILENCE, TIMEOUT, operation_condition

pymeasure = pytest.importorskip("pymeasure", reason="python3-pymeasure is not installed")
from pymeasure.experiment import Procedure, Results, Worker  # noqa: E402

from tavrin.pymeasure import COLUMNS, ResistanceLog, TavrinMeter  # noqa: E402


def run_log(path, **parameters) -> Results:
    procedure = ResistanceLog(**parameters)
    results = Results(procedure, str(path))
    worker = Worker(results)
    worker.start()
    finish(worker)
    return results


def finish(worker: Worker) -> None:
    # Worker.join(t) waits for the stop signal only; the thread's own join waits for its end.
    threading.Thread.join(worker, timeout=120)
    assert not worker.is_alive()


def test_a_log_run_writes_pymeasure_s_results_file(sim, tmp_path):
    path = tmp_path / "contact.csv"
    results = run_log(path, device=sim.path, count=4, interval=0,
                      limits="10m:20m", timeout=TIMEOUT)
    assert results.procedure.status == Procedure.FINISHED
    lines = path.read_text().splitlines()
    assert lines[0] == "#Procedure: <tavrin.pymeasure.ResistanceLog>"
    assert "#\tLimits: 10m:20m" in lines and "#\tCount: 4" in lines
    data = lines[lines.index("#Data:") + 1:]
    assert data[0] == ",".join(COLUMNS)
    assert [row.split(",")[1:] for row in data[1:]] == \
        [["0.012345", "mOHM", "0", "PASS", "simulated"]] * 4
    # PyMeasure reads it back: the procedure with its parameters, and the data.
    loaded = Results.load(str(path))
    assert isinstance(loaded.procedure, ResistanceLog) and loaded.procedure.count == 4
    assert list(loaded.data["Resistance (ohm)"]) == [pytest.approx(0.012345)] * 4
    assert operation_condition(sim.path) & 16 == 0, "the run left the meter measuring"


def test_a_failed_reading_is_a_row_and_the_run_goes_on(simulator, tmp_path):
    # One reading's exchanges meet a silent meter; the readings after it are answered again.
    sim = simulator("-a", "0:0", "--silent-skip", "10", "--silent-count", "1",
                    "--silent-frames", "1")
    path = tmp_path / "gaps.csv"
    results = run_log(path, device=sim.path, count=5, interval=0, limits=":1", timeout=SILENCE)
    assert results.procedure.status == Procedure.FINISHED
    data = results.data
    assert len(data) == 5
    failed = data[data["Status"] != 0]
    assert list(failed["Status"]) == [231] and list(failed["Verdict"]) == ["FAIL"]
    assert math.isnan(failed["Resistance (ohm)"].iloc[0])
    assert list(data[data["Status"] == 0]["Verdict"]) == ["PASS"] * 4


def test_stopping_the_worker_aborts_the_run_and_stops_the_meter(sim, tmp_path):
    procedure = ResistanceLog(device=sim.path, count=100000, interval=0.05,
                              timeout=TIMEOUT)
    results = Results(procedure, str(tmp_path / "stopped.csv"))
    worker = Worker(results)
    worker.start()
    deadline = time.monotonic() + 60
    while len(results.data) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    worker.stop()
    finish(worker)
    assert procedure.status == Procedure.ABORTED
    assert 2 <= len(results.data) < 100000
    assert operation_condition(sim.path) & 16 == 0


@pytest.mark.parametrize("parameters, problem", [
    ({"limits": "20m:10m"}, "above the high limit"),
    ({"port": 1}, "exactly one"),
])
def test_parameters_that_name_no_run_fail_the_procedure(sim, tmp_path, parameters, problem,
                                                       caplog):
    results = run_log(tmp_path / "bad.csv", device=sim.path, **parameters)
    assert results.procedure.status == Procedure.FAILED
    assert problem in caplog.text


def test_the_instrument_s_range_and_reset(sim):
    instrument = TavrinMeter(device=sim.path, timeout=TIMEOUT)
    try:
        assert instrument.id.startswith("TAVRIN,")
        assert instrument.auto_range is True
        instrument.range = "2OHM"
        assert (instrument.range, instrument.auto_range) == ("2OHM", False)
        assert instrument.resistance == pytest.approx(0.012345, rel=1e-3)
        assert instrument.reading.unit == "OHM"
        with pytest.raises(ValueError):
            instrument.range = "2MOHM"  # no such range: nothing is sent
        instrument.reset()
        assert instrument.auto_range is True and not instrument.meter.measuring
        assert instrument.reading.unit == "mOHM"
    finally:
        instrument.shutdown()
    assert not instrument.meter.is_open


def test_a_slow_reading_is_not_made_up_by_readings_back_to_back(simulator, tmp_path):
    # One reading waits out a time-out of 0.6 s, three slots of 0.2 s: those slots go by.
    sim = simulator("-a", "0:0", "--silent-skip", "10", "--silent-count", "1",
                    "--silent-frames", "1")
    path = tmp_path / "paced.csv"
    results = run_log(path, device=sim.path, count=6, interval=0.2, timeout=0.6)
    assert results.procedure.status == Procedure.FINISHED
    elapsed = list(results.data["Time (s)"])
    assert len(elapsed) == 6 and list(results.data["Status"]).count(231) == 1
    gaps = [b - a for a, b in zip(elapsed, elapsed[1:])]
    assert min(gaps) > 0.1, f"readings back to back: {gaps}"
