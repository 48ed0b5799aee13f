"""`python -m tavrin panel` seen from HTTP alone: who may change the meter, who may look at it at
all, one panel per meter, and the run's CSV. The page itself is in test_panel_browser.py."""

from __future__ import annotations

import socket

import pytest

from conftest import TIMEOUT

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
            assert live.state()["limits"] == {"text": text, "band": band}, text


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


def test_an_existing_csv_is_refused_as_the_tool_refuses_it(sim, panel, tmp_path):
    log = tmp_path / "run.csv"
    log.write_text("keep me\n")
    with pytest.raises(RuntimeError) as refused:
        panel("--device", sim.path, "--bind", "127.0.0.1:0", "--csv", str(log))
    assert "exists: give --append" in str(refused.value)
    assert log.read_text() == "keep me\n"
