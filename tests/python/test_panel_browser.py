"""The panel's page in a real browser: Debian's chromium, headless, driven through selenium,
against the panel on the simulated meter. The chart and the histogram report what they drew
(window.tavrinChartDrawn, window.tavrinHistogramDrawn), which the tests check rather than pixels.
Saves the pictures of docs/ in the test's folder, or in docs/ with TAVRIN_WRITE_DOCS_IMAGES=1
(scripts/docs-images)."""

from __future__ import annotations

import os
import re
import shutil
import statistics
import tempfile
import time
from pathlib import Path

import pytest

import tavrin
from conftest import TIMEOUT, docs_image

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:  # the skip below says what is missing
    webdriver = None

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
# A reading every 0.25 s, and a dead line noticed after one time-out.
PANEL_ARGS = ["--timeout", "0.5", "--interval", "0.25"]


def _missing() -> str:
    if webdriver is None:
        return "python3-selenium is not installed (scripts/deps.sh installs it)"
    if not CHROMIUM or not CHROMEDRIVER:
        return "chromium or chromedriver is not installed (scripts/deps.sh installs them)"
    return ""


@pytest.fixture(scope="module")
def browser():
    missing = _missing()
    if missing:
        pytest.skip(missing)
    profile = tempfile.mkdtemp(prefix="tavrin-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--window-size=1280,1000"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium's sandbox does not run as root
    try:
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    except WebDriverException as error:
        shutil.rmtree(profile, ignore_errors=True)
        pytest.skip(f"chromium did not start: {error.msg}")
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


class Bench:
    """The simulated meter behind a symlink, so that it can be stopped and started again under
    the same name, and a panel on it."""

    def __init__(self, simulator, panel, tmp_path: Path, *sim_args: str, panel_args=()) -> None:
        self.simulator, self.link, self.sim_args = simulator, tmp_path / "meter", sim_args
        self.sim = self.start_sim()
        self.panel = panel("--device", str(self.link), "--bind", "127.0.0.1:0", *PANEL_ARGS,
                           *panel_args)

    def start_sim(self):
        return self.simulator("--link", str(self.link), *self.sim_args)


@pytest.fixture
def bench(simulator, panel, tmp_path):
    return Bench(simulator, panel, tmp_path, "--noise", "0.002")


def by_testid(driver, name: str):
    return driver.find_element(By.CSS_SELECTOR, f'[data-testid="{name}"]')


def text_of(driver, name: str) -> str:
    return by_testid(driver, name).text.strip()


def wait_until(driver, condition, what: str, seconds: float = 10):
    return WebDriverWait(driver, seconds, poll_frequency=0.1).until(
        lambda d: condition(d), message=f"{what} within {seconds} s")


def open_page(driver, bench: Bench) -> None:
    driver.get(bench.panel.url)
    wait_until(driver, lambda d: text_of(d, "state") == "measuring", "state measuring")


def a_number(text: str) -> bool:
    return re.fullmatch(r"[0-9]+\.[0-9]+", text) is not None


def test_a_reading_appears_within_seconds(browser, bench):
    open_page(browser, bench)
    wait_until(browser, lambda d: a_number(text_of(d, "value")), "a value", seconds=5)
    value = float(text_of(browser, "value"))
    assert text_of(browser, "unit") == "mOHM" and value == pytest.approx(12.345, rel=0.02)
    assert "SIMULATED" in browser.find_element(By.ID, "simulated").text
    assert "SIMULATED MICRO-OHMMETER" in browser.find_element(By.ID, "idn").text
    assert "9600 baud" in browser.find_element(By.ID, "line").text
    assert not browser.find_element(By.ID, "scpi").is_displayed()  # no --allow-scpi
    chart = by_testid(browser, "chart")
    assert chart.tag_name == "canvas" and chart.size["width"] > 300


def test_stop_says_stopped_and_no_reading_arrives(browser, bench):
    open_page(browser, bench)
    by_testid(browser, "stop").click()
    wait_until(browser, lambda d: text_of(d, "state") == "stopped", "state stopped")
    held = browser.find_element(By.ID, "time").text
    time.sleep(1.5)  # six intervals
    assert browser.find_element(By.ID, "time").text == held
    assert bench.panel.state()["last"]["time"] == held
    by_testid(browser, "start").click()
    wait_until(browser, lambda d: d.find_element(By.ID, "time").text != held, "a new reading")
    assert text_of(browser, "state") == "measuring"


def set_limits(driver, text: str) -> None:
    field = by_testid(driver, "limits")
    field.clear()
    field.send_keys(text, Keys.ENTER)


def test_limits_from_the_page_turn_the_verdict(browser, bench):
    open_page(browser, bench)
    set_limits(browser, "10m:20m")  # the part measures 12.345 mOHM
    wait_until(browser, lambda d: text_of(d, "verdict") == "PASS", "verdict PASS")
    wait_until(browser, lambda d: re.search(r"PASS ([2-9]|\d\d)", d.find_element(
        By.ID, "counts").text), "counted passes")
    assert "PASS" in by_testid(browser, "verdict").get_attribute("class")
    set_limits(browser, "1:2")  # ohms
    wait_until(browser, lambda d: text_of(d, "verdict") == "FAIL", "verdict FAIL")
    assert "FAIL" in by_testid(browser, "verdict").get_attribute("class")
    assert re.search(r"PASS 0 . FAIL [1-9]", browser.find_element(By.ID, "counts").text)
    set_limits(browser, "12.3:x")
    wait_until(browser, lambda d: d.find_element(By.ID, "limitsproblem").is_displayed(),
               "the reason the limits were refused")
    assert "is not a resistance" in browser.find_element(By.ID, "limitsproblem").text
    assert bench.panel.state()["limits"]["text"] == "1:2"


def run_ohms(bench: Bench) -> list:
    """The last run section's readings in ohms, from the panel's CSV, read here on their own."""
    status, download = bench.panel.request("GET", "/api/csv")
    assert status == 200
    factors = {"mOHM": 1e-3, "OHM": 1.0, "kOHM": 1e3}
    section = download["text"].rsplit("time,value,unit,status,source,verdict\n", 1)[1]
    rows = [line.split(",") for line in section.splitlines() if line[:1].isdigit()]
    return [float(row[1]) * factors[row[2]] for row in rows if row[3] == "0"]


def attribute(driver, name: str, which: str = "data-ohm") -> float:
    return float(by_testid(driver, name).get_attribute(which))


def test_the_statistics_on_the_page_are_the_runs(browser, bench):
    open_page(browser, bench)
    set_limits(browser, "12.34m:12.35m")  # the noise takes some readings outside
    wait_until(browser, lambda d: int(text_of(d, "stat-n")) >= 12, "twelve readings")
    by_testid(browser, "stop").click()
    wait_until(browser, lambda d: text_of(d, "state") == "stopped", "state stopped")
    ohms = run_ohms(bench)
    wait_until(browser, lambda d: int(text_of(d, "stat-n")) == len(ohms), "the last reading")
    assert attribute(browser, "stat-min") == pytest.approx(min(ohms))
    assert attribute(browser, "stat-max") == pytest.approx(max(ohms))
    assert attribute(browser, "stat-mean") == pytest.approx(statistics.mean(ohms), rel=1e-12)
    sd = statistics.stdev(ohms)
    assert attribute(browser, "stat-sd") == pytest.approx(sd, rel=1e-9)
    passed = sum(1 for ohm in ohms if 0.01234 <= ohm <= 0.01235)
    assert attribute(browser, "stat-yield", "data-value") == pytest.approx(passed / len(ohms))
    assert text_of(browser, "stat-yield") == f"{100 * passed / len(ohms):.1f} %"
    mean = statistics.mean(ohms)
    cpk = min(0.01235 - mean, mean - 0.01234) / (3 * sd)
    assert attribute(browser, "stat-cpk", "data-value") == pytest.approx(cpk, rel=1e-9)
    assert attribute(browser, "stat-cpk", "data-cp") == pytest.approx(0.00001 / (6 * sd),
                                                                      rel=1e-6)
    assert text_of(browser, "stat-mean").endswith(" mOHM")


def csv_rows(bench: Bench) -> int:
    _, download = bench.panel.request("GET", "/api/csv")
    return sum(1 for line in download["text"].splitlines() if line[:1].isdigit())


def test_rel_subtracts_the_reference_and_the_csv_records_it(browser, bench):
    open_page(browser, bench)
    wait_until(browser, lambda d: a_number(text_of(d, "value")), "a value")
    rel = by_testid(browser, "rel")
    rel.click()
    wait_until(browser, lambda d: by_testid(d, "rel").get_attribute("data-ohm"), "a reference")
    reference = attribute(browser, "rel")
    assert reference == pytest.approx(0.012345, rel=0.02)
    assert rel.get_attribute("aria-pressed") == "true"
    assert browser.find_element(By.ID, "relnote").text.startswith("REL \u2212")
    # Readings less the reference: the noise about nothing, no longer the leads' 12 mOHM.
    held = browser.find_element(By.ID, "time").text
    wait_until(browser, lambda d: d.find_element(By.ID, "time").text != held, "a new reading")
    last = bench.panel.state()["last"]
    assert abs(float(text_of(browser, "value"))) < 0.5
    assert last["relative"] == pytest.approx(last["ohm"] - reference)
    _, download = bench.panel.request("GET", "/api/csv")
    assert f"# relative: {reference:.10g} OHM\n" in download["text"]
    browser.find_element(By.TAG_NAME, "body").send_keys("r")  # the key turns it off again
    wait_until(browser, lambda d: by_testid(d, "rel").get_attribute("data-ohm") is None,
               "REL off")
    assert bench.panel.state()["reference"] is None


def test_hold_freezes_the_display_while_the_log_grows(browser, bench):
    open_page(browser, bench)
    wait_until(browser, lambda d: int(text_of(d, "stat-n")) >= 2, "two readings")
    by_testid(browser, "hold").click()
    shown = [browser.find_element(By.ID, "time").text, text_of(browser, "value"),
             text_of(browser, "stat-n")]
    rows = csv_rows(bench)
    time.sleep(1.5)  # six intervals
    assert csv_rows(bench) >= rows + 4 and bench.panel.state()["state"] == "measuring"
    assert [browser.find_element(By.ID, "time").text, text_of(browser, "value"),
            text_of(browser, "stat-n")] == shown
    assert browser.find_element(By.ID, "holdnote").is_displayed()
    browser.find_element(By.TAG_NAME, "body").send_keys("h")
    wait_until(browser, lambda d: d.find_element(By.ID, "time").text != shown[0],
               "the display going on")
    assert int(text_of(browser, "stat-n")) > int(shown[2])


def test_space_stops_and_starts(browser, bench):
    open_page(browser, bench)
    body = browser.find_element(By.TAG_NAME, "body")
    body.send_keys(" ")
    wait_until(browser, lambda d: text_of(d, "state") == "stopped", "stopped by space")
    body.send_keys(" ")
    wait_until(browser, lambda d: text_of(d, "state") == "measuring", "started by space")


def test_the_verdict_colours_the_digits_and_ranges_are_in_the_drivers_units(browser, bench):
    open_page(browser, bench)
    labels = [o.text for o in Select(by_testid(browser, "range")).options]
    assert labels == ["auto", "20 mOHM", "200 mOHM", "2 OHM", "20 OHM", "200 OHM", "2 kOHM",
                      "20 kOHM", "200 kOHM"]
    assert browser.find_element(By.ID, "rangenow").text.startswith("meter: 20 mOHM")
    value = by_testid(browser, "value")
    colour = {"PASS": "rgba(63, 185, 80, 1)", "FAIL": "rgba(244, 112, 103, 1)"}
    for limits, verdict in (("10m:20m", "PASS"), ("1:2", "FAIL")):
        set_limits(browser, limits)
        wait_until(browser, lambda d: value.get_attribute("class") == verdict, verdict)
        assert value.value_of_css_property("color") == colour[verdict]
    # The digits the meter sent, as many as it sent.
    shown = text_of(browser, "value")
    assert shown == repr(float(shown)) or shown == str(float(shown))


def test_the_range_chosen_on_the_page_reaches_the_meter(browser, bench):
    open_page(browser, bench)
    Select(by_testid(browser, "range")).select_by_value("2OHM")
    # In the 2 ohm range the meter answers in ohms.
    wait_until(browser, lambda d: text_of(d, "unit") == "OHM", "a reading in OHM")
    assert bench.panel.state()["range"]["meter"] == "2OHM"
    # Asked without the panel: the meter itself holds the range.
    assert bench.panel.interrupt() == 130
    with tavrin.Meter(device=str(bench.link), timeout=TIMEOUT) as meter:
        assert meter.query(":SENS:RES:RANG?") == "2OHM"


def test_the_page_shows_the_loss_of_the_meter_and_recovers(browser, bench):
    open_page(browser, bench)
    bench.sim.stop()
    wait_until(browser, lambda d: text_of(d, "state") == "lost", "state lost", seconds=6)
    assert browser.find_element(By.ID, "lostbanner").is_displayed()
    wait_until(browser, lambda d: text_of(d, "error") != "", "the failure's code")
    held = browser.find_element(By.ID, "time").text
    bench.sim = bench.start_sim()
    wait_until(browser, lambda d: text_of(d, "state") == "measuring", "measuring again",
               seconds=15)
    wait_until(browser, lambda d: d.find_element(By.ID, "time").text != held, "a new reading")
    assert not browser.find_element(By.ID, "lostbanner").is_displayed()


def test_the_page_shows_the_loss_of_the_panel_and_recovers(browser, bench, panel):
    open_page(browser, bench)
    port = bench.panel.port
    bench.panel.process.kill()
    bench.panel.process.wait()
    wait_until(browser, lambda d: text_of(d, "state") == "lost", "state lost", seconds=5)
    assert "panel" in browser.find_element(By.ID, "statedetail").text
    again = panel("--device", str(bench.link), "--bind", f"127.0.0.1:{port}", *PANEL_ARGS)
    assert again.port == port
    wait_until(browser, lambda d: text_of(d, "state") == "measuring", "measuring again",
               seconds=15)


# --- the chart and the histogram, through what they report having drawn ----------------------

def drawn(driver, what: str = "tavrinChartDrawn") -> dict:
    return driver.execute_script(f"return window.{what} || null;") or {}


# Limits the readings (12.345 mOHM) lie between, far below, and above on one side only.
CHART_LIMITS = [("10m:20m", 0.010, 0.020), ("1:2", 1.0, 2.0), (":5m", None, 0.005),
                ("20m:", 0.020, None)]


def test_the_chart_and_the_histogram_take_in_the_limits_whatever_the_data(browser, bench):
    open_page(browser, bench)
    for text, low, high in CHART_LIMITS:
        set_limits(browser, text)
        wait_until(browser, lambda d: drawn(d).get("limits") == [low, high], f"limits {text}")
        wait_until(browser, lambda d: drawn(d)["points"] >= 3, "three readings")
        chart = drawn(browser)
        for bound in (b for b in (low, high) if b is not None):
            assert chart["yMin"] < bound < chart["yMax"], (text, chart)
        assert chart["yMin"] < 0.012 and chart["yMax"] > 0.0126, (text, chart)
        histogram = drawn(browser, "tavrinHistogramDrawn")
        assert histogram["limits"] == [low, high], text
        assert (histogram["yMin"], histogram["yMax"]) == (chart["yMin"], chart["yMax"])
        assert sum(b["count"] for b in histogram["bins"]) == histogram["n"] > 0
        assert all(histogram["yMin"] <= b["lo"] < b["hi"] <= histogram["yMax"]
                   for b in histogram["bins"])
        # The resistance in the value's spelling, on the chart as on the digits.
        assert chart["unit"] in ("mOHM", "OHM") and histogram["unit"] == chart["unit"]
    # Three seconds of readings: a tick each second.
    wait_until(browser, lambda d: len(drawn(d)["xTicks"]) >= 3, "three ticks")
    by_testid(browser, "stop").click()
    wait_until(browser, lambda d: text_of(d, "state") == "stopped", "state stopped")
    ticks = drawn(browser)["xTicks"]
    assert all(re.fullmatch(r"\d\d:\d\d:\d\d", t["label"]) for t in ticks), ticks
    # The ticks are the clock times of the readings, in the panel's zone.
    times = [r["time"][11:19] for r in bench.panel.state()["history"]]
    assert times[0] <= ticks[0]["label"] and ticks[-1]["label"] <= times[-1], (times, ticks)
    assert [t["t"] for t in ticks] == sorted(t["t"] for t in ticks)


def test_constant_readings_draw_one_visible_bar(browser, simulator, panel, tmp_path):
    steady = Bench(simulator, panel, tmp_path)  # no noise: 12.345 mOHM every time
    open_page(browser, steady)
    wait_until(browser, lambda d: drawn(d, "tavrinHistogramDrawn").get("n", 0) >= 3,
               "three readings")
    bins = drawn(browser, "tavrinHistogramDrawn")["bins"]
    assert len(bins) == 1 and bins[0]["lo"] < 0.012345 < bins[0]["hi"]
    chart = drawn(browser)
    assert (bins[0]["hi"] - bins[0]["lo"]) / (chart["yMax"] - chart["yMin"]) >= 0.04


def test_overranges_alone_are_marked_not_called_no_readings(browser, simulator, panel, tmp_path):
    open_circuit = Bench(simulator, panel, tmp_path, "-r", "open")
    open_page(browser, open_circuit)
    wait_until(browser, lambda d: len(drawn(d).get("marks", [])) >= 3, "three marks")
    chart = drawn(browser)
    assert chart["points"] == 0 and {m["kind"] for m in chart["marks"]} == {"overrange"}
    assert text_of(browser, "value") == "OVERRANGE"
    # The panel's own statement of each mark's time.
    history = open_circuit.panel.state()["history"]
    assert {m["iso"] for m in chart["marks"]} <= {r["iso"] for r in history}


def test_a_failed_reading_is_marked_where_it_came(browser, simulator, panel, tmp_path):
    scpi = Bench(simulator, panel, tmp_path, "--noise", "0.002", panel_args=["--allow-scpi"])
    open_page(browser, scpi)
    wait_until(browser, lambda d: drawn(d).get("points", 0) >= 2, "two readings")
    # ABORT from the SCPI box: the next reading fails with 302, then the panel sends INIT.
    assert scpi.panel.command("scpi", {"text": "ABORT"})[0] == 200
    wait_until(browser, lambda d: any(m["kind"] == "failed" for m in drawn(d)["marks"]),
               "a failed reading marked")
    failed = [r for r in scpi.panel.state()["history"] if r["status"] not in (0, 303)]
    marks = [m for m in drawn(browser)["marks"] if m["kind"] == "failed"]
    assert [m["iso"] for m in marks] == [r["iso"] for r in failed] and failed[0]["status"] == 302
    wait_until(browser, lambda d: drawn(d)["points"] >= 4, "readings after INIT")


def test_the_chart_draws_what_rel_judges(browser, bench):
    open_page(browser, bench)
    wait_until(browser, lambda d: a_number(text_of(d, "value")), "a value")
    by_testid(browser, "rel").click()
    wait_until(browser, lambda d: by_testid(d, "rel").get_attribute("data-ohm"), "a reference")
    set_limits(browser, "-1m:1m")  # about the reference, as the verdicts are judged
    wait_until(browser, lambda d: drawn(d).get("limits") == [-0.001, 0.001], "the limits")
    wait_until(browser, lambda d: drawn(d)["points"] >= 3, "three readings")
    chart = drawn(browser)
    assert -0.002 < chart["yMin"] < -0.001 and 0.001 < chart["yMax"] < 0.002, chart


# --- statistics over the last N readings ------------------------------------------------------

def test_the_statistics_over_the_last_n_readings(browser, bench):
    open_page(browser, bench)
    wait_until(browser, lambda d: int(text_of(d, "stat-n")) >= 14, "fourteen readings")
    Select(by_testid(browser, "stat-window")).select_by_value("10")
    wait_until(browser, lambda d: bench.panel.state()["statistics"]["window"] == 10,
               "the window of 10")
    by_testid(browser, "stop").click()
    wait_until(browser, lambda d: text_of(d, "state") == "stopped", "state stopped")
    ohms = run_ohms(bench)
    assert len(ohms) >= 14
    last = ohms[-10:]
    wait_until(browser, lambda d: attribute(d, "stat-mean") == pytest.approx(
        statistics.mean(last), rel=1e-12), "the mean of the last ten")
    assert text_of(browser, "stat-n") == "10"
    assert attribute(browser, "stat-min") == pytest.approx(min(last))
    assert attribute(browser, "stat-max") == pytest.approx(max(last))
    assert attribute(browser, "stat-sd") == pytest.approx(statistics.stdev(last), rel=1e-9)
    assert "last 10" in browser.find_element(By.ID, "statcaption").text
    # The run's own, kept while the window was shown.
    Select(by_testid(browser, "stat-window")).select_by_value("run")
    wait_until(browser, lambda d: text_of(d, "stat-n") == str(len(ohms)), "the whole run")
    assert attribute(browser, "stat-mean") == pytest.approx(statistics.mean(ohms), rel=1e-12)
    # A new run starts the statistics again; the window chosen stays.
    Select(by_testid(browser, "stat-window")).select_by_value("10")
    by_testid(browser, "start").click()
    wait_until(browser, lambda d: text_of(d, "state") == "measuring", "measuring")
    state = bench.panel.state()
    assert state["statistics"]["window"] == 10 and state["statistics"]["n"] < 10


# --- the full-screen view ---------------------------------------------------------------------

def shown(driver, element_id: str) -> bool:
    return driver.find_element(By.ID, element_id).is_displayed()


def test_full_screen_shows_the_value_the_unit_and_the_verdict_alone(browser, bench):
    open_page(browser, bench)
    set_limits(browser, "10m:20m")
    wait_until(browser, lambda d: text_of(d, "verdict") == "PASS", "verdict PASS")
    normal = float(by_testid(browser, "value").value_of_css_property("font-size")[:-2])
    body = browser.find_element(By.TAG_NAME, "body")
    leave = [("the button", lambda: by_testid(browser, "fullscreen").click()),
             ("f", lambda: body.send_keys("f")), ("Escape", lambda: body.send_keys(Keys.ESCAPE))]
    for how, leave_it in leave:
        by_testid(browser, "fullscreen").click()
        wait_until(browser, lambda d: "fullscreen" in body.get_attribute("class"), "full screen")
        assert [shown(browser, i) for i in ("value", "unit", "verdict")] == [True] * 3
        for hidden in ("chart", "stat-n", "limits", "start", "error", "idn", "state"):
            assert not shown(browser, hidden), hidden
        value = by_testid(browser, "value")
        # Larger than the page's own large digits, and whole on the screen.
        assert float(value.value_of_css_property("font-size")[:-2]) > 1.5 * normal
        assert browser.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            "return r.left >= 0 && r.right <= innerWidth && r.top >= 0 && "
            "r.bottom <= innerHeight;", value)
        colour = {"PASS": "rgba(63, 185, 80, 1)", "FAIL": "rgba(244, 112, 103, 1)"}
        for limits, verdict in (("1:2", "FAIL"), ("10m:20m", "PASS")):
            browser.execute_script(  # the limits box is hidden here: the page's own request
                "fetch('/api/limits', {method: 'POST', headers: {'Content-Type': "
                "'application/json'}, body: JSON.stringify({limits: arguments[0]})});", limits)
            wait_until(browser, lambda d: value.get_attribute("class") == verdict, verdict)
            assert value.value_of_css_property("color") == colour[verdict]
            assert text_of(browser, "verdict") == verdict
        leave_it()
        wait_until(browser, lambda d: "fullscreen" not in body.get_attribute("class"),
                   f"full screen left by {how}")
        assert shown(browser, "chart") and shown(browser, "start")


# --- the keyboard and the contrast -------------------------------------------------------------

def tab_order(driver) -> list:
    """The testids focus goes through from the top of the page, Tab by Tab, once round; each
    checked for an outline that shows where the focus is."""
    from selenium.webdriver.common.action_chains import ActionChains

    # A click on the heading: the browser's next Tab starts from the top, not from the last
    # control clicked.
    driver.find_element(By.TAG_NAME, "h1").click()
    order = []
    for _ in range(30):
        ActionChains(driver).send_keys(Keys.TAB).perform()
        testid, outline = driver.execute_script(
            "const e = document.activeElement, s = getComputedStyle(e);"
            "return [e === document.body ? null : e.dataset.testid || e.id || e.tagName,"
            "        [s.outlineStyle, parseFloat(s.outlineWidth)]];")
        if testid is None or testid in order:
            break
        assert outline[0] != "none" and outline[1] >= 2, (testid, outline)
        order.append(testid)
    return order


AFTER_START_STOP = ["reset", "rel", "hold", "fullscreen", "range", "limits", "stat-window",
                    "csv"]


def test_every_control_is_reached_by_tab_in_the_pages_order_with_a_visible_focus(browser,
                                                                                   bench):
    open_page(browser, bench)
    assert browser.execute_script(
        "return [...document.querySelectorAll('[tabindex]')].filter(e => e.tabIndex > 0)"
        ".length;") == 0
    # A disabled button is left out, as the browser does: Start while measuring, Stop after.
    assert tab_order(browser) == ["stop", *AFTER_START_STOP]
    by_testid(browser, "stop").click()
    wait_until(browser, lambda d: text_of(d, "state") == "stopped", "state stopped")
    assert tab_order(browser) == ["start", *AFTER_START_STOP]


# Each visible element that shows text: its colour, the background it is seen on (the first
# ancestor's that is not transparent, partial ones laid over what is below), the opacity it is
# drawn with, its size and weight; and the edge of each control over the background round it.
COLOURS_SEEN = r"""
const rgba = (text) => (text.match(/[\d.]+/g) || []).map(Number).concat([1]).slice(0, 4);
function over(top, below) {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat([1]);
}
function backgroundOf(element) {
  const layers = [];
  for (let e = element; e; e = e.parentElement) {
    const colour = rgba(getComputedStyle(e).backgroundColor);
    if (colour[3] > 0) layers.push(colour);
    if (colour[3] === 1) break;
  }
  return layers.reverse().reduce((below, top) => over(top, below), [255, 255, 255, 1]);
}
function opacityOf(element) {
  let opacity = 1;
  for (let e = element; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
  return opacity;
}
const seen = [];
for (const e of document.querySelectorAll("body *")) {
  if (!e.getClientRects().length || getComputedStyle(e).visibility !== "visible") continue;
  const style = getComputedStyle(e);
  const own = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  const control = /^(BUTTON|SELECT|INPUT)$/.test(e.tagName);
  if (e.disabled || (!own && !control)) continue;  // WCAG leaves disabled controls out
  const background = backgroundOf(e);
  const fg = over([...rgba(style.color).slice(0, 3), rgba(style.color)[3] * opacityOf(e)],
                  background);
  seen.push({ what: (e.dataset.testid || e.id || e.className || e.tagName) + " " +
                    (e.textContent || e.value || "").trim().slice(0, 20),
              fg, bg: background, size: parseFloat(style.fontSize),
              bold: Number(style.fontWeight) >= 700, control,
              edge: control ? over(rgba(style.borderTopColor), background) : null,
              around: control ? backgroundOf(e.parentElement) : null });
}
return seen;
"""


def luminance(colour) -> float:
    channels = [c / 255 for c in colour[:3]]
    linear = [c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]


def contrast(a, b) -> float:
    light, dark = sorted((luminance(a), luminance(b)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


def contrast_failures(driver) -> list:
    failures = []
    for item in driver.execute_script(COLOURS_SEEN):
        # Large text: 24 px (18 pt), or 18.66 px (14 pt) bold.
        large = item["size"] >= 24 or (item["bold"] and item["size"] >= 18.66)
        needed = 3.0 if large else 4.5
        ratio = contrast(item["fg"], item["bg"])
        if ratio < needed:
            failures.append(f"{item['what']!r}: text {ratio:.2f} < {needed}")
        # A control's edge against what is round it, or its own face against that.
        if item["control"]:
            edge = max(contrast(item["edge"], item["around"]), contrast(item["bg"], item["around"]))
            if edge < 3.0:
                failures.append(f"{item['what']!r}: edge {edge:.2f} < 3")
    return failures


def test_the_contrast_passes_wcag_aa_in_every_verdict_and_view(browser, bench):
    open_page(browser, bench)
    wait_until(browser, lambda d: a_number(text_of(d, "value")), "a value")
    for limits, verdict in (("", ""), ("10m:20m", "PASS"), ("1:2", "FAIL")):
        set_limits(browser, limits)
        wait_until(browser, lambda d: text_of(d, "verdict") == verdict, f"verdict {verdict!r}")
        for view in ("normal", "full screen"):
            if view == "full screen":
                by_testid(browser, "fullscreen").click()
                wait_until(browser, lambda d: not shown(d, "chart"), "full screen")
            assert contrast_failures(browser) == [], (verdict, view)
            if view == "full screen":
                browser.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
                wait_until(browser, lambda d: shown(d, "chart"), "the page again")


# --- the pictures in the docs -----------------------------------------------------------------

def test_the_pictures_of_the_page_and_its_full_screen_view(browser, panel, tmp_path):
    # The panel's own simulated meter: the header names a pty, not this test's folder.
    simulated = panel("--simulate", "--noise", "0.002", "--seed", "30", "--bind", "127.0.0.1:0",
                      *PANEL_ARGS)
    bench = type("Simulated", (), {"panel": simulated})()
    open_page(browser, bench)
    wait_until(browser, lambda d: a_number(text_of(d, "value")), "a value")
    by_testid(browser, "rel").click()  # the leads, as a bench engineer takes them off
    wait_until(browser, lambda d: by_testid(d, "rel").get_attribute("data-ohm"), "a reference")
    set_limits(browser, "-60u:60u")
    Select(by_testid(browser, "stat-window")).select_by_value("50")
    wait_until(browser, lambda d: int(text_of(d, "stat-n")) >= 30, "thirty readings",
               seconds=20)
    wait_until(browser, lambda d: text_of(d, "verdict") == "PASS", "a PASS to show")
    browser.find_element(By.TAG_NAME, "h1").click()  # no control focused in the picture
    header = browser.find_element(By.TAG_NAME, "header").text
    assert "/tmp" not in header and str(tmp_path) not in header, header
    assert "the simulated meter on /dev/pts/" in header
    assert drawn(browser, "tavrinHistogramDrawn")["n"] >= 30
    page = docs_image("panel.png", tmp_path)
    assert browser.save_screenshot(str(page))
    by_testid(browser, "fullscreen").click()
    wait_until(browser, lambda d: not shown(d, "chart"), "full screen")
    by_testid(browser, "fullscreen").send_keys(Keys.TAB)  # the picture without a focus ring
    full = docs_image("panel-fullscreen.png", tmp_path)
    assert browser.save_screenshot(str(full))
    print(f"pictures: {page} {full}")
