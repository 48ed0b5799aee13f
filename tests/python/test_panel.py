"""`python -m tavrin panel` seen from HTTP: who may change the meter, who may look at it at
all, one panel per meter, the run's CSV, and clients that do not behave (pages that never read
their stream, refused commands, connections reset, HEAD); and its measuring state fed directly:
the run log's memory, the readings' pacing, the simulated label. The page itself is in
test_panel_browser.py."""

from __future__ import annotations

import argparse
import gc
import http.client
import queue
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import tracemalloc
from types import SimpleNamespace
from typing import List, Optional

import pytest

from conftest import TIMEOUT, docs_image, operation_condition
from tavrin import _panel_http, _panel_state, _panel_stats, csvlog
from tavrin._panel_streams import Hub
from tavrin.csvlog import CsvLog
from tavrin.limits import parse_limits
from tavrin.meter import Reading

FAST = ["--timeout", str(TIMEOUT), "--interval", "0.1"]


def measuring(state: dict) -> bool:
    return state["state"] == "measuring" and state["last"] is not None


@pytest.fixture
def live(sim, panel):
    """A panel on the simulated meter, measuring."""
    running = panel("--device", sim.path, "--bind", "127.0.0.1:0", *FAST)
    running.wait_for(measuring, "a reading")
    return running


# Headers of a POST that does not come from the panel's page, and of one that does.
ORIGINS = [
    ("no origin at all", {}, 403),
    ("another site's origin", {"Origin": "http://evil.example"}, 403),
    ("another port of this machine", {"Origin": "http://127.0.0.1:1"}, 403),
    # A prefix match would take these for the panel's own.
    ("an origin that begins with the panel's", {"Origin": "{origin}5"}, 403),
    ("the panel's origin as the start of another name", {"Origin": "{origin}.evil.example"}, 403),
    ("a referer that begins with the panel's origin", {"Referer": "{origin}5/"}, 403),
    ("the literal null origin", {"Origin": "null"}, 403),
    ("another site's page as referer", {"Referer": "http://evil.example/attack.html"}, 403),
    ("the panel's page as referer", {"Referer": "{origin}/"}, 200),
    ("the panel's origin", {"Origin": "{origin}"}, 200),
]


@pytest.mark.parametrize("case,headers,expected", ORIGINS, ids=[c[0] for c in ORIGINS])
def test_a_change_must_carry_the_pages_own_origin(live, case, headers, expected):
    sent = {key: value.format(origin=live.origin) for key, value in headers.items()}
    status, answer = live.request("POST", "/api/stop", sent, {})
    assert status == expected, (case, answer)
    assert live.state()["state"] == ("stopped" if expected == 200 else "measuring"), case


def test_changes_are_post_only_and_every_command_checks_the_origin(live):
    for name in ("start", "stop", "reset", "range", "limits", "scpi"):
        status, _ = live.request("GET", f"/api/{name}")
        assert status == 405, name
        status, answer = live.request("POST", f"/api/{name}", {"Origin": "http://evil.example"},
                                      {"range": "2OHM", "limits": "1:2", "text": "*RST"})
        assert status == 403, (name, answer)
    state = live.state()
    assert state["state"] == "measuring" and state["limits"] is None
    assert state["range"]["setting"] is None


def test_a_loopback_panel_answers_only_to_its_own_names(live):
    # A page of another site whose name was made to resolve to 127.0.0.1 sends its own Host.
    status, answer = live.request("GET", "/api/state", {"Host": f"evil.example:{live.port}"})
    assert status == 403 and "host" in answer["error"]
    status, _ = live.request("GET", "/api/state", {"Host": f"localhost:{live.port}"})
    assert status == 200


def test_beyond_loopback_every_request_needs_the_printed_token(sim, panel):
    running = panel("--device", sim.path, "--bind", "0.0.0.0:0", *FAST)
    assert running.token and f"?token={running.token}" in running.url
    own = {"Origin": running.origin}
    refused = [("GET", "/", {}), ("GET", "/panel.js", {}), ("GET", "/api/state", {}),
               ("GET", "/api/events", {}), ("GET", "/api/csv", {}), ("POST", "/api/stop", own),
               ("GET", "/api/state?token=wrong", {}),
               ("GET", "/api/state", {"X-Tavrin-Token": running.token[:-1]})]
    for method, path, headers in refused:
        status, answer = running.request(method, path, headers, {} if method == "POST" else None)
        assert status == 403, (method, path, answer)
    assert running.request("GET", f"/api/state?token={running.token}")[0] == 200
    assert running.request("GET", "/api/state", {"X-Tavrin-Token": running.token})[0] == 200
    status, page = running.request("GET", f"/?token={running.token}")
    assert status == 200 and f"/panel.js?token={running.token}" in page["text"]
    # The token lets a request in; a change still needs the page's origin.
    path = f"/api/stop?token={running.token}"
    assert running.request("POST", path, {"Origin": "http://evil.example"}, {})[0] == 403
    assert running.request("POST", path, own, {})[0] == 200


def test_simulate_starts_a_simulated_meter_of_its_own(panel):
    running = panel("--simulate", "--noise", "0.001", "--bind", "127.0.0.1:0", *FAST)
    state = running.wait_for(measuring, "a reading")
    assert state["meter"]["simulated"] and state["meter"]["where"].startswith(
        "the simulated meter on /dev/")
    assert state["last"]["unit"] == "mOHM" and state["last"]["status"] == 0
    status, download = running.request("GET", "/api/csv")
    assert status == 200 and ",simulated," in download["text"]
    assert running.interrupt() == 130


def test_a_replay_of_the_panels_own_recording_is_marked_as_one(panel, tmp_path):
    recording = tmp_path / "panel.trace"
    recorded = panel("--simulate", "--bind", "127.0.0.1:0", "--record", str(recording), *FAST)
    recorded.wait_for(lambda s: s["counts"]["pass"] + s["counts"]["fail"] >= 0 and
                      s["last"] is not None, "a reading")
    assert recorded.interrupt() == 130
    replayed = panel("--device", f"replay://{recording}", "--bind", "127.0.0.1:0", *FAST)
    state = replayed.wait_for(lambda s: s["last"] is not None, "a replayed reading")
    assert state["meter"]["source"] == "replay:simulated" and state["meter"]["simulated"]
    status, download = replayed.request("GET", "/api/csv")
    assert status == 200 and ",replay:simulated," in download["text"], download["text"]
    assert ",simulated," not in download["text"]
    replayed.interrupt()


def test_a_second_panel_on_the_meter_is_refused_with_the_holders_address(live, sim, panel):
    with pytest.raises(RuntimeError) as refused:
        panel("--device", sim.path, "--bind", "127.0.0.1:0", *FAST)
    assert f"held by another panel: {live.url}" in str(refused.value)
    assert live.state()["state"] == "measuring"


def test_a_panel_cannot_take_a_tcp_port_in_use(sim, panel):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        with pytest.raises(RuntimeError) as refused:
            panel("--device", sim.path, "--bind", f"127.0.0.1:{port}", *FAST)
    assert f"cannot listen on 127.0.0.1:{port}: Address already in use" in str(refused.value)


def test_scpi_only_when_allowed(sim, panel):
    closed = panel("--device", sim.path, "--bind", "127.0.0.1:0", *FAST)
    assert closed.state()["allow_scpi"] is False
    assert closed.command("scpi", {"text": "*IDN?"})[0] == 404
    closed.stop()
    opened = panel("--device", sim.path, "--bind", "127.0.0.1:0", "--allow-scpi", *FAST)
    opened.wait_for(measuring, "a reading")
    status, answer = opened.command("scpi", {"text": "*IDN?"})
    assert status == 200 and answer["answer"] == "TAVRIN,SIMULATED MICRO-OHMMETER,00,1.8"


def test_commands_refuse_what_the_tool_refuses(live):
    status, answer = live.command("limits", {"limits": "20m:10m"})
    assert status == 400
    assert "the low limit 0.02 OHM is above the high limit 0.01 OHM" in answer["error"]
    status, answer = live.command("range", {"range": "3OHM"})
    assert status == 400 and "AUTO" in answer["error"]
    assert live.command("limits", {"limits": 5})[0] == 400
    state = live.state()
    assert state["limits"] is None and state["range"]["setting"] is None


from test_limits import limits_table  # noqa: E402  (the table every face answers alike)


def test_the_panel_answers_every_line_of_the_limits_table_as_the_tool_does(live):
    for line in limits_table():
        text, band = line[0], line[1]
        status, answer = live.command("limits", {"limits": text})
        if band == "refused":
            assert status == 400 and line[2] in answer["error"], (text, answer)
        else:
            assert status == 200, (text, answer)
            limits = parse_limits(text)  # the bounds in ohms as well, for the page's chart
            assert live.state()["limits"] == {"text": text, "band": band, "low": limits.low,
                                              "high": limits.high}, text


def test_reset_stops_and_returns_the_meter_to_its_initial_range(live):
    assert live.command("range", {"range": "20KOHM"})[0] == 200
    assert live.state()["range"]["meter"] == "20KOHM"
    status, answer = live.command("reset")
    assert status == 200
    assert answer["state"]["state"] == "stopped"
    assert answer["state"]["range"] == {"setting": None, "meter": "20MOHM", "auto": True}


def test_the_csv_file_and_the_download_are_the_tools_log(sim, panel, tmp_path):
    log = tmp_path / "run.csv"
    running = panel("--device", sim.path, "--bind", "127.0.0.1:0", "--csv", str(log),
                    "--limits", "10m:20m", *FAST)
    running.wait_for(lambda s: s["counts"]["pass"] >= 3, "three readings")
    assert running.command("limits", {"limits": "1:2"})[0] == 200
    running.wait_for(lambda s: s["counts"]["fail"] >= 2, "two readings against new limits")
    assert running.command("stop")[0] == 200
    status, download = running.request("GET", "/api/csv")
    assert status == 200
    text = download["text"]
    # Two run sections: one for each set of limits.
    assert text.count("time,value,unit,status,source,verdict\n") == 2
    assert "# limits: 10m:20m (0.01 OHM to 0.02 OHM)" in text
    assert "# limits: 1:2 (1 OHM to 2 OHM)" in text
    rows = [line for line in text.splitlines() if line[:1].isdigit()]
    assert rows and all(row.split(",")[1:5] == ["12.345", "mOHM", "0", "simulated"]
                        for row in rows)
    assert {row.split(",")[5] for row in rows} == {"PASS", "FAIL"}
    assert "# limits 1:2: PASS 0, FAIL " in text
    assert running.interrupt() == 130
    assert log.read_text() == text


def csv_ohms(text: str) -> List[Optional[float]]:
    """The readings of the CSV's rows in ohms, None for a failed one, read here on their own."""
    factors = {"mOHM": 1e-3, "OHM": 1.0, "kOHM": 1e3}
    values = []
    for row in (line.split(",") for line in text.splitlines() if line[:1].isdigit()):
        values.append(float(row[1]) * factors[row[2]] if row[3] == "0" else None)
    return values


# The run's statistics, against limits the readings pass, fail on one side, or none at all.
STATISTICS = [("limits the part passes", "12m:12.7m"), ("a high limit the part fails", ":12.3m"),
              ("no limits", None)]


@pytest.mark.parametrize("case,limits", STATISTICS, ids=[c[0] for c in STATISTICS])
def test_the_statistics_are_those_of_the_runs_readings(simulator, panel, case, limits):
    noisy = simulator("--noise", "0.02")
    extra = ["--limits", limits] if limits else []
    running = panel("--device", noisy.path, "--bind", "127.0.0.1:0", *extra, *FAST)
    # An earlier run's readings are not this run's.
    running.wait_for(lambda s: s["statistics"]["n"] >= 3, "three readings")
    assert running.command("stop")[0] == 200
    assert running.command("start")[0] == 200
    running.wait_for(lambda s: s["statistics"]["n"] >= 12, "twelve readings")
    assert running.command("stop")[0] == 200
    shown = running.state()["statistics"]
    _, download = running.request("GET", "/api/csv")
    section = download["text"].rsplit("time,value,unit,status,source,verdict\n", 1)[1]
    ohms = [ohm for ohm in csv_ohms(section) if ohm is not None]
    assert shown["n"] == len(ohms) and len(set(ohms)) > 1, case
    assert shown["min"] == pytest.approx(min(ohms)) and shown["max"] == pytest.approx(max(ohms))
    assert shown["mean"] == pytest.approx(statistics.mean(ohms), rel=1e-12), case
    assert shown["sd"] == pytest.approx(statistics.stdev(ohms), rel=1e-9), case
    if limits is None:
        assert (shown["yield"], shown["cp"], shown["cpk"]) == (None, None, None), case
        return
    band = parse_limits(limits)
    passed = sum(1 for ohm in ohms if band.passes(ohm))
    assert shown["yield"] == pytest.approx(passed / len(ohms)), case
    mean, sd = statistics.mean(ohms), statistics.stdev(ohms)
    nearer = min(x for x in ((band.high - mean) if band.high is not None else None,
                             (mean - band.low) if band.low is not None else None) if x is not None)
    assert shown["cpk"] == pytest.approx(nearer / (3 * sd), rel=1e-9), case
    if band.low is not None and band.high is not None:
        assert shown["cp"] == pytest.approx((band.high - band.low) / (6 * sd), rel=1e-9), case
    else:
        assert shown["cp"] is None, case


# Readings, a failed one among them (None), and the window the statistics are taken over.
WINDOWS = [("the run", "run", [12.0, 12.5, None, 13.0, 11.5]),
           ("the last three, a failed one among them", 3, [12.0, 12.5, 13.0, None, 11.5]),
           ("more than were read", 50, [12.0, 12.5, 13.0]),
           ("the last two, failed ones only", 2, [12.0, 12.5, None, None])]


@pytest.mark.parametrize("case,window,values", WINDOWS, ids=[c[0] for c in WINDOWS])
def test_the_statistics_over_the_run_or_its_last_n_readings(case, window, values):
    tally = _panel_stats.PanelStatistics(window)
    limits = parse_limits("11.8m:12.8m")
    for value in values:
        ohm = None if value is None else value * 1e-3
        tally.add(ohm, "PASS" if ohm is not None and limits.passes(ohm) else "FAIL")
    shown = tally.as_dict(limits)
    taken = values if window == "run" else values[-window:]
    ohms = [v * 1e-3 for v in taken if v is not None]
    assert shown["window"] == window and shown["n"] == len(ohms), case
    assert shown["mean"] == (pytest.approx(statistics.mean(ohms)) if ohms else None), case
    assert shown["sd"] == (pytest.approx(statistics.stdev(ohms)) if len(ohms) > 1 else None)
    passed = sum(1 for ohm in ohms if limits.passes(ohm))
    assert shown["yield"] == pytest.approx(passed / len(taken)), case
    assert (shown["min"], shown["max"]) == ((min(ohms), max(ohms)) if ohms else (None, None))


def test_the_window_of_the_statistics_is_chosen_over_http(live):
    for given in ("0", "1", "x", "-5", "1001", ""):
        status, answer = live.command("window", {"window": given})
        assert status == 400 and "statistics window" in answer["error"], given
    assert live.state()["statistics"]["window"] == "run"
    status, answer = live.command("window", {"window": "5"})
    assert status == 200 and answer["state"]["statistics"]["window"] == 5
    state = live.wait_for(lambda s: s["statistics"]["n"] >= 5, "five readings")
    live.wait_for(lambda s: s["last"]["time"] != state["last"]["time"], "a sixth")
    assert live.state()["statistics"]["n"] == 5
    # The run's tally went on underneath.
    assert live.command("window", {"window": "RUN"})[0] == 200
    assert live.state()["statistics"]["n"] > 5


def test_the_plot_of_a_panel_csv_whose_limits_changed_twice(simulator, panel, tmp_path):
    pytest.importorskip("matplotlib", reason="python3-matplotlib is not installed")
    from tavrin import plot

    noisy = simulator("--noise", "0.002", "--seed", "30")
    log = tmp_path / "panel.csv"
    running = panel("--device", noisy.path, "--bind", "127.0.0.1:0", "--csv", str(log),
                    "--limits", "12.3m:12.4m", *FAST)
    for limits in (":12.36m", "12.33m:", None):
        running.wait_for(lambda s: s["statistics"]["n"] >= 15, "fifteen readings")
        if limits:
            assert running.command("limits", {"limits": limits})[0] == 200
    assert running.interrupt() == 130
    run = plot.load(log)
    assert [l.text for _, l in sorted(run.section_limits.items())] == [
        "12.3m:12.4m", ":12.36m", "12.33m:"]
    figure = plot.render(run, docs_image("plot-limits.png", tmp_path), size=(1200, 500),
                         name="a panel's CSV, its limits changed twice")
    assert len([c for c in figure.axes[0].collections if c.get_gid() == "limits"]) == 3
    assert "limits 12.3m:12.4m then :12.36m then 12.33m:" in figure.axes[0].get_title(loc="left")



def test_rel_judges_what_is_beyond_the_reference_and_the_csv_says_so(sim, panel, tmp_path):
    log = tmp_path / "run.csv"
    running = panel("--device", sim.path, "--bind", "127.0.0.1:0", "--csv", str(log),
                    "--limits", "-1m:1m", *FAST)  # the leads' 12.345 mOHM alone fail
    running.wait_for(lambda s: s["counts"]["fail"] >= 2, "readings that fail")
    assert running.command("rel", {"rel": "sideways"})[0] == 400
    status, answer = running.command("rel", {"rel": "on"})
    assert status == 200 and answer["state"]["reference"] == pytest.approx(0.012345)
    state = running.wait_for(lambda s: s["counts"]["pass"] >= 3, "readings that pass")
    assert state["counts"]["fail"] == 0 and state["last"]["ohm"] == pytest.approx(0.012345)
    assert state["last"]["relative"] == pytest.approx(0.0, abs=1e-12)
    assert state["statistics"]["mean"] == pytest.approx(0.0, abs=1e-12)
    assert running.command("rel", {"rel": "off"})[0] == 200
    running.wait_for(lambda s: s["counts"]["fail"] >= 2 and s["reference"] is None,
                     "failing again without the reference")
    assert running.interrupt() == 130
    text = log.read_text()
    assert text.count("time,value,unit,status,source,verdict\n") == 3
    first, relative, last = text.split("# tavrin ")[1:]
    assert "# relative: 0.012345 OHM\n" in relative and "# relative" not in first + last
    # The rows hold what the meter sent; the verdicts are of what lies beyond the reference.
    assert ",12.345,mOHM,0,simulated,PASS\n" in relative
    assert "FAIL" not in relative.split("verdict\n")[1].split("#")[0]
    run = csvlog.read_log(text.splitlines(keepends=True))
    assert run.section_relative == {1: pytest.approx(0.012345)}
    # The plot reads the file as any other.
    plot_png = tmp_path / "run.png"
    done = subprocess.run([sys.executable, "-m", "tavrin", "plot", str(log), "-o", str(plot_png)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and plot_png.stat().st_size > 0, done.stderr


def test_an_existing_csv_is_refused_as_the_tool_refuses_it(sim, panel, tmp_path):
    log = tmp_path / "run.csv"
    log.write_text("keep me\n")
    with pytest.raises(RuntimeError) as refused:
        panel("--device", sim.path, "--bind", "127.0.0.1:0", "--csv", str(log))
    assert "exists: give --append" in str(refused.value)
    assert log.read_text() == "keep me\n"


# --- clients that do not behave ---------------------------------------------------------------

def open_stream(port: int, receive_buffer: Optional[int] = None) -> socket.socket:
    """A connection that asks for the live stream; it reads only what the test reads."""
    connection = socket.socket()
    if receive_buffer:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    connection.settimeout(30)
    connection.connect(("127.0.0.1", port))
    connection.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    return connection


def status_line(connection: socket.socket, peek: bool = False) -> str:
    """The answer's first line; with peek, left unread (as a page that never reads leaves it)."""
    data = b""
    while b"\r\n" not in data:
        if peek:
            data = connection.recv(200, socket.MSG_PEEK)
            time.sleep(0.05)
        else:
            byte = connection.recv(1)
            if not byte:
                break
            data += byte
    return data.split(b"\r\n")[0].decode()


class StreamReader(threading.Thread):
    """A page that reads its stream: everything, as it comes, until the panel ends it."""

    def __init__(self, port: int) -> None:
        super().__init__(daemon=True)
        self.connection = open_stream(port)
        self.head = b""  # the first bytes: the answer's head and the first state
        self.count = 0
        self.ended = threading.Event()
        self.start()

    def run(self) -> None:
        try:
            while True:
                data = self.connection.recv(1 << 16)
                if not data:
                    break
                self.count += len(data)
                if len(self.head) < 1 << 16:
                    self.head += data
        except OSError:
            pass
        self.ended.set()


def ended_by_the_panel(connection: socket.socket, seconds: float = 10) -> bool:
    """True when the panel closes the connection within seconds (all that it sent read first)."""
    deadline = time.monotonic() + seconds
    connection.settimeout(1)
    while time.monotonic() < deadline:
        try:
            if not connection.recv(1 << 16):
                return True
        except socket.timeout:
            pass
        except OSError:
            return False
    return False


def test_a_stream_that_is_never_read_holds_up_nothing(sim, panel):
    # A page that stops reading, with a small receive buffer: what is sent to it waits at the
    # panel. The meter's readings, the commands and Ctrl-C must not wait with it.
    running = panel("--device", sim.path, "--bind", "127.0.0.1:0", *FAST)
    running.wait_for(measuring, "a reading")
    stalled = open_stream(running.port, receive_buffer=1024)
    assert status_line(stalled, peek=True).endswith("200 OK")
    for n in range(1500):  # each one publishes the state to every stream
        status, answer = running.request("POST", "/api/limits", {"Origin": running.origin},
                                         {"limits": "1:2" if n % 2 else ""}, timeout=10)
        assert status == 200, (n, answer)
    last = running.state()["last"]["time"]
    running.wait_for(lambda state: state["last"]["time"] != last, "a new reading")
    assert running.command("stop")[0] == 200
    assert running.command("start")[0] == 200
    running.wait_for(measuring, "measuring again")
    assert running.interrupt() == 130
    assert operation_condition(sim.path) & 16 == 0  # the panel stopped the meter
    stalled.close()


# Pages that hold a stream each when a new page comes: those that never read give their slots
# up, the oldest first; those that read keep them.
SLOTS = [("16 pages that never read", 0, 16, "200 OK"),
         ("one page that reads, the oldest, and 15 that never read", 1, 15, "200 OK"),
         ("16 pages that read", 16, 0, "503 Service Unavailable")]


@pytest.mark.parametrize("case,reading,stalled,expected", SLOTS, ids=[c[0] for c in SLOTS])
def test_stream_slots_go_to_the_pages_that_read(live, case, reading, stalled, expected):
    readers = [StreamReader(live.port) for _ in range(reading)]
    for reader in readers:
        deadline = time.monotonic() + 10
        while b"event: state" not in reader.head and time.monotonic() < deadline:
            time.sleep(0.05)
    held = []
    for _ in range(stalled):  # in order: the first is the oldest of them
        held.append(open_stream(live.port))
        assert status_line(held[-1], peek=True).endswith("200 OK"), case
    newcomer = open_stream(live.port)
    assert status_line(newcomer).endswith(expected), case
    if expected.startswith("200"):
        assert b"event: state" in newcomer.recv(1 << 16) + newcomer.recv(1 << 16), case
    if held:
        assert ended_by_the_panel(held[0]), f"{case}: the oldest that never reads still holds"
    counts = [reader.count for reader in readers]
    time.sleep(2.5)  # a ping each second
    for reader, count in zip(readers, counts):
        assert not reader.ended.is_set() and reader.count != count, case
    for connection in [newcomer, *held, *(reader.connection for reader in readers)]:
        connection.close()


# A refused command is the meter answering: only the port's and the line's failures lose it.
REFUSED = [("a query the meter does not know", "FOO?", 502, 301),
           ("a character the line cannot carry", "\u20ac?", 400, -2)]


@pytest.mark.parametrize("case,text,status,code", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_refused_scpi_command_leaves_the_meter_measuring(sim, panel, case, text, status, code):
    running = panel("--device", sim.path, "--bind", "127.0.0.1:0", "--allow-scpi", *FAST)
    running.wait_for(measuring, "a reading")
    answered, answer = running.command("scpi", {"text": text})
    assert answered == status and f"error {code} " in answer["error"], case
    state = running.state()
    assert state["state"] == "measuring" and state["lost"] is None, case
    assert state["errors"][-1]["code"] == code and state["errors"][-1]["action"] == "scpi"
    last = state["last"]["time"]
    running.wait_for(lambda s: s["last"]["time"] != last and s["last"]["status"] == 0,
                     "the next reading")


def test_an_abort_from_the_scpi_box_is_followed_by_init(sim, panel):
    running = panel("--device", sim.path, "--bind", "127.0.0.1:0", "--allow-scpi", *FAST)
    running.wait_for(measuring, "a reading")
    assert running.command("scpi", {"text": "ABORT"})[0] == 200
    running.wait_for(lambda s: any(e["code"] == 302 for e in s["errors"]), "a 302 noted")
    last = running.state()["last"]["time"]
    state = running.wait_for(lambda s: s["last"]["time"] != last and s["last"]["status"] == 0,
                             "a reading after INIT")
    assert state["state"] == "measuring"


def test_a_client_that_resets_its_connection_is_one_line(live):
    resets = 20
    for _ in range(resets):
        connection = socket.create_connection(("127.0.0.1", live.port))
        connection.sendall(b"GET /api/sta")  # the panel waits for the rest of the request
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()  # RST
    deadline = time.monotonic() + 10
    while live.stderr().count("tavrin panel: the connection from") < resets:
        assert time.monotonic() < deadline, live.stderr()
        time.sleep(0.1)
    lines = live.stderr().splitlines()
    assert "Traceback" not in live.stderr()
    assert [line for line in lines if "connection" in line] == [
        "tavrin panel: the connection from 127.0.0.1 ended: Connection reset by peer"] * resets
    assert live.state()["state"] == "measuring"


# HEAD: the headers of GET, no body.
HEADS = [("/", 200, "text/html; charset=utf-8"), ("/panel.js", 200, "text/javascript"),
         ("/api/state", 200, "application/json"), ("/api/csv", 200, "text/csv; charset=utf-8"),
         ("/api/events", 200, "text/event-stream"), ("/api/stop", 405, "application/json"),
         ("/nothing", 404, "application/json")]


@pytest.mark.parametrize("path,status,content_type", HEADS, ids=[c[0] for c in HEADS])
def test_head_answers_as_get_without_a_body(live, path, status, content_type):
    connection = http.client.HTTPConnection("127.0.0.1", live.port, timeout=30)
    try:
        connection.request("HEAD", path, headers={"Host": f"127.0.0.1:{live.port}"})
        answer = connection.getresponse()
        assert (answer.status, answer.read()) == (status, b""), path
        assert answer.getheader("Content-Type").startswith(content_type), path
        if path == "/api/csv":
            length = int(answer.getheader("Content-Length"))
            assert length > 0
    finally:
        connection.close()


# The Host headers a loopback panel answers to. On port 80 a browser leaves the port out.
HOSTS = [("127.0.0.1", 80, "127.0.0.1", True), ("127.0.0.1", 80, "localhost", True),
         ("127.0.0.1", 80, "[::1]", True), ("127.0.0.1", 80, "127.0.0.1:80", True),
         ("::1", 80, "[::1]", True), ("127.0.0.1", 80, "evil.example", False),
         ("127.0.0.1", 80, "evil.example:80", False), ("127.0.0.1", 80, "127.0.0.1:8765", False),
         ("127.0.0.1", 8765, "127.0.0.1", False), ("127.0.0.1", 8765, "localhost:8765", True),
         ("127.0.0.1", 8765, "127.0.0.1:80", False)]


@pytest.mark.parametrize("bind,port,host,accepted", HOSTS,
                         ids=[f"{c[0]}:{c[1]} Host {c[2]}" for c in HOSTS])
def test_the_host_check_of_a_loopback_panel(bind, port, host, accepted):
    server = SimpleNamespace(server_address=(bind, port))
    _panel_http.guard(server, bind)
    assert (host in server.hosts) == accepted


# --- the measuring state fed directly -----------------------------------------------------------

SIMULATED_IDN = "TAVRIN,SIMULATED MICRO-OHMMETER,00,1.8"


class Clock:
    """The worker's time: it moves when the worker waits or the meter takes its time."""

    def __init__(self) -> None:
        self.now = 1000.0

    def monotonic(self) -> float:
        return self.now


class WaitingQueue:
    """The worker's command queue with no command ever coming: a wait moves the clock on."""

    def __init__(self, clock: Clock) -> None:
        self.clock = clock

    def get(self, timeout: float):
        self.clock.now += timeout
        raise queue.Empty


class FakeMeter:
    """A meter that answers at once, or after ``seconds`` of the clock's time per reading."""

    def __init__(self, idn: str = SIMULATED_IDN, clock: Optional[Clock] = None,
                 seconds: float = 0.0) -> None:
        self.idn, self.clock, self.seconds = idn, clock, seconds
        self.readings: List[tuple] = []  # (start, end) of each on the clock
        self.quit_after: Optional[tuple] = None  # (count, event to set)

    def query(self, text: str) -> str:
        return {"*IDN?": self.idn, ":SENS:RES:RANG?": "20MOHM",
                ":SENS:RES:RANG:AUTO?": "1"}.get(text, "")

    def write(self, text: str) -> None:
        pass

    def start(self) -> None:
        pass

    def stop(self) -> None:
        pass

    def measure(self) -> Reading:
        if self.clock is not None:
            start = self.clock.now
            self.clock.now += self.seconds
            self.readings.append((start, self.clock.now))
            if self.quit_after and len(self.readings) >= self.quit_after[0]:
                self.quit_after[1].set()
        return Reading(12.345, "mOHM", 0)


class FakeNamedMeter:
    """What the panel asks of the meter its command line names."""

    def __init__(self, meter: FakeMeter, simulated: bool = False) -> None:
        self.simulated, self.meter, self._meter = simulated, None, meter
        self.replay = None  # no recording replayed

    def open_meter(self, reset: bool) -> int:
        self.meter = self._meter
        return 0

    def close_meter(self) -> None:
        self.meter = None

    def close(self) -> None:
        self.meter = None

    def where(self) -> str:
        return "a meter of the test's own"

    def line_settings(self) -> str:
        return "time-out 1 s, group address 0, device address 0, 9600 baud, block check on"

    def report(self, action: str, code: int, error=None) -> None:
        raise AssertionError(f"{action} failed: {code}")


def fed_state(meter: FakeMeter, simulated: bool = False, csv: Optional[CsvLog] = None,
              csv_path: Optional[str] = None, interval: float = 0.5) -> _panel_state.PanelState:
    """A panel's state on the meter, connected and measuring."""
    args = argparse.Namespace(simulate=simulated, allow_scpi=False, csv=csv_path,
                              interval=interval, timeout=1.0, reset=False, no_block_check=False)
    state = _panel_state.PanelState(args, FakeNamedMeter(meter, simulated), csv or CsvLog(),
                                    None, Hub())
    state._connect()
    assert state.state_word() == "measuring"
    return state


def download(state: _panel_state.PanelState) -> bytes:
    length, pieces = state.log.download()
    body = b"".join(pieces)
    assert len(body) == length
    return body


def test_the_run_log_holds_no_more_memory_as_readings_go_on():
    state = fed_state(FakeMeter())
    tracemalloc.start()
    try:
        for _ in range(1000):  # the chart's window filled, every cache warm
            state._read_once()
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(10000):
            state._read_once()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
        tracemalloc.reset_peak()
        held = tracemalloc.get_traced_memory()[0]
        length, pieces = state.log.download()
        lines = sum(piece.count(b"\n") for piece in pieces)
        peak = tracemalloc.get_traced_memory()[1] - held
    finally:
        tracemalloc.stop()
        state.log.close()
    # Each reading's line is about 60 bytes: held in memory, 10,000 would be 600 kB and more.
    assert grown < 100_000
    assert state.log.summary is not None
    header = 5  # the tool's four comment lines and the column names
    assert lines == header + 11000 + len(state.log.summary.lines())
    assert length > 500_000 and peak < 200_000


# Where the download comes from: the --csv file (this panel's part of it), or a file of the
# panel's own when there is no --csv or it is no regular file.
CSV_FILES = [("no --csv", None, None, ""), ("a new --csv file", "new", "run.csv", ""),
             ("--append onto an earlier log", "append", "run.csv", "# an earlier run\n1,2\n"),
             ("a --csv that cannot be written", "new", "/dev/full", "")]


@pytest.mark.parametrize("case,mode,name,earlier", CSV_FILES, ids=[c[0] for c in CSV_FILES])
def test_the_download_is_the_panels_part_of_the_file_it_writes(tmp_path, case, mode, name,
                                                               earlier):
    path = str(tmp_path / name) if name and not name.startswith("/") else name
    csv = CsvLog()
    if path:
        if earlier:
            (tmp_path / name).write_text(earlier)
        assert csv.open(path, mode) == 0 and csv.begin()
    state = fed_state(FakeMeter(), csv=csv, csv_path=path)
    for _ in range(3):
        state.log.row(_panel_state.now(), 12.345, "mOHM", 0, "")
    state.log.end()
    state.log.begin(parse_limits("1:2"))
    state.log.row(_panel_state.now(), 12.345, "mOHM", 0, "FAIL")
    body = download(state).decode()
    assert state.log.summary is not None
    under_way = "".join(f"# {line}\n" for line in state.log.summary.lines())
    state.log.close()
    csv.output.close()
    assert body.count("time,value,unit,status,source,verdict\n") == 2, case
    assert body.count(",12.345,mOHM,0,simulated,") == 4, case
    assert body.startswith("# tavrin ") and body.endswith("FAIL\n" + under_way), case
    if path and not path.startswith("/dev/"):
        # The section under way has its summary in the download only.
        assert earlier + body == (tmp_path / name).read_text() + under_way, case


# A slow reading lets the slots it overran go by; the next one waits for its slot on the grid.
PACING = [("a reading that takes a fifth of the interval", 0.2, 1),
          ("one that takes one and a half intervals", 1.5, 2),
          ("one that takes two and a half", 2.5, 3)]


@pytest.mark.parametrize("case,taken,step", PACING, ids=[c[0] for c in PACING])
def test_the_panels_readings_keep_to_the_intervals_grid(monkeypatch, case, taken, step):
    clock, interval = Clock(), 0.5
    monkeypatch.setattr(_panel_state, "time", clock)
    meter = FakeMeter(clock=clock, seconds=taken * interval)
    args = argparse.Namespace(simulate=False, allow_scpi=False, csv=None, interval=interval,
                              timeout=1.0, reset=False, no_block_check=False)
    state = _panel_state.PanelState(args, FakeNamedMeter(meter), CsvLog(), None, Hub())
    state.commands = WaitingQueue(clock)
    meter.quit_after = (6, state.quit)
    state._work()
    starts = [start - meter.readings[0][0] for start, _ in meter.readings]
    assert starts == pytest.approx([n * step * interval for n in range(6)]), case
    state.log.close()


# "simulated": the meter's identity says so (its model), or it is the panel's own --simulate one.
IDENTITIES = [(SIMULATED_IDN, False, True), ("ACME,OHM-3,00,1.0", False, False),
              ("ACME,OHM-3,SIMULATED-7,1.0", False, False), ("ACME,OHM-3,00,1.0", True, True)]


@pytest.mark.parametrize("idn,simulate,simulated", IDENTITIES,
                         ids=[f"{c[0]}{' --simulate' if c[1] else ''}" for c in IDENTITIES])
def test_simulated_is_the_identitys_word_or_the_panels_own_simulator(idn, simulate, simulated):
    state = fed_state(FakeMeter(idn), simulated=simulate)
    state._read_once()
    assert state.snapshot["meter"]["simulated"] is simulated
    source = "simulated" if simulated else "meter"
    assert f",12.345,mOHM,0,{source},\n" in download(state).decode()
    state.log.close()
