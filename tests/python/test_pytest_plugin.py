"""The pytest plugin, in a pytest run of its own (pytester), loaded with -p as from a checkout."""

from __future__ import annotations

import importlib
import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pytest

from conftest import REPO, operation_condition
from tavrin.pytest_plugin import NO_METER

BENCH_TESTS = """
first = []

def test_contact(tavrin_meter, tavrin_record):
    first.append(tavrin_meter)
    tavrin_meter.start()
    assert tavrin_record(tavrin_meter.measure(), limits="10m:20m", name="contact")

def test_too_tight(tavrin_meter, tavrin_record):
    assert tavrin_meter is first[0], "the session's meter was opened again"
    assert tavrin_record(tavrin_meter.measure(), limits=":10m")

def test_a_failed_reading_is_recorded(tavrin_meter, tavrin_record):
    import tavrin
    try:
        tavrin_meter.query("NO:SUCH:QUERY?")
    except tavrin.TavrinError as error:
        assert not tavrin_record(error, limits=(0.01, 0.02), name="nothing")
"""


def properties(xml_path) -> dict:
    """{test name: {property: value}} of a JUnit XML report."""
    found = {}
    for case in ElementTree.parse(xml_path).getroot().iter("testcase"):
        found[case.get("name")] = {p.get("name"): p.get("value") for p in case.iter("property")}
    return found


def run_bench(pytester, *args):
    pytester.makepyfile(test_bench=BENCH_TESTS)
    xml = pytester.path / "report.xml"
    result = pytester.runpytest_subprocess("-p", "tavrin.pytest_plugin", "-rs", "-W", "error",
                                           f"--junitxml={xml}", "-o", "junit_family=xunit1",
                                           *args)
    return result, xml


# A meter on a device is the simulated one when its identity says so, as every face says it.
IDENTITIES = {
    "a meter's identity": (("--idn", "TAVRIN,MICRO-OHMMETER,12345,1.8"), "meter"),
    "the simulator's own identity": ((), "simulated"),
}


@pytest.mark.parametrize("identity", IDENTITIES, ids=list(IDENTITIES))
def test_readings_and_verdicts_reach_the_junit_report(pytester, simulator, identity):
    options, source = IDENTITIES[identity]
    sim = simulator("-a", "0:0", *options)
    result, xml = run_bench(pytester, f"--tavrin-device={sim.path}")
    result.assert_outcomes(passed=2, failed=1)
    report = properties(xml)
    assert report["test_contact"] == {
        "contact.status": "0", "contact.ohm": "0.012345", "contact.value": "12.345 mOHM",
        "contact.limits": "10m:20m", "contact.verdict": "PASS", "contact.source": source}
    assert report["test_too_tight"]["reading1.verdict"] == "FAIL"
    # The failed check says what was read and against which limits, not "assert False".
    result.stdout.fnmatch_lines(
        [f"*assert <reading1: 12.345 mOHM, FAIL against :10m ({source})>*"])
    assert report["test_too_tight"]["reading1.limits"] == ":10m"
    # The meter queues an error and answers nothing: the poll gets EOT, 301.
    assert report["test_a_failed_reading_is_recorded"] == {
        "nothing.status": "301", "nothing.limits": "0.01:0.02", "nothing.verdict": "FAIL",
        "nothing.source": source}
    # Closed at the end of the session, the measurement it left running stopped first.
    assert operation_condition(sim.path, group=0, address=0) & 16 == 0


REPLAY_BENCH = """
def test_one_reading(tavrin_meter, tavrin_record):
    tavrin_meter.start()
    assert tavrin_record(tavrin_meter.measure(), name="r")
"""


@pytest.mark.parametrize("identity", IDENTITIES, ids=list(IDENTITIES))
def test_a_replayed_meter_says_so_in_the_report(pytester, simulator, tmp_path, identity):
    options, source = IDENTITIES[identity]
    sim = simulator("-a", "0:0", *options)
    trace = tmp_path / "one.trace"
    recorded = subprocess.run([sys.executable, "-m", "tavrin", "measure", "--device", sim.path,
                               "-n", "1", "--record", str(trace)], capture_output=True, text=True,
                              timeout=60)
    assert recorded.returncode == 0, recorded.stderr
    pytester.makepyfile(test_replay=REPLAY_BENCH)
    xml = pytester.path / "report.xml"
    result = pytester.runpytest_subprocess("-p", "tavrin.pytest_plugin", "-W", "error",
                                           f"--tavrin-device=replay://{trace}",
                                           f"--junitxml={xml}", "-o", "junit_family=xunit1")
    result.assert_outcomes(passed=1)
    assert properties(xml)["test_one_reading"]["r.source"] == f"replay:{source}"


def test_a_simulated_meter_says_so_in_the_report(pytester):
    result, xml = run_bench(pytester, "--tavrin-simulate")
    result.assert_outcomes(passed=2, failed=1)
    assert properties(xml)["test_contact"]["contact.source"] == "simulated"


def test_without_a_meter_the_tests_are_skipped_with_the_reason(pytester):
    result, xml = run_bench(pytester)
    result.assert_outcomes(skipped=3)
    result.stdout.fnmatch_lines([f"*{NO_METER}*"])


def test_two_meters_named_are_a_usage_error(pytester, tmp_path):
    result, _ = run_bench(pytester, "--tavrin-simulate", f"--tavrin-device={tmp_path}")
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines(["*--tavrin-device and --tavrin-simulate each name a meter*"])


def test_the_entry_point_names_the_plugin_module():
    tomllib = pytest.importorskip("tomllib")
    project = tomllib.loads((REPO / "python" / "pyproject.toml").read_text())
    entry = project["project"]["entry-points"]["pytest11"]
    assert list(entry) == ["tavrin.pytest_plugin"]
    module = importlib.import_module(entry["tavrin.pytest_plugin"])
    assert hasattr(module, "pytest_addoption") and hasattr(module, "tavrin_meter")


def test_the_staged_package_loads_the_plugin_from_its_own_files(pytester, monkeypatch):
    stage = os.environ.get("TAVRIN_PYTHON_STAGE")
    if not stage:
        pytest.skip("TAVRIN_PYTHON_STAGE is not set")
    # Only the staged copy on the path, as after installing it: the bench modules must be in it.
    monkeypatch.setenv("PYTHONPATH", stage)
    pytester.makepyfile(test_where="""
        import tavrin.aio, tavrin.plot, tavrin.pymeasure, tavrin.pytest_plugin

        def test_where(request):
            assert tavrin.pytest_plugin.__file__.startswith(request.config.getoption("stage"))
        """)
    pytester.makeconftest("def pytest_addoption(parser): parser.addoption('--stage')")
    result = pytester.runpytest_subprocess("-p", "tavrin.pytest_plugin", f"--stage={stage}")
    result.assert_outcomes(passed=1)
