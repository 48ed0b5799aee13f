"""One table of command lines, run against the tavrin tool and `python -m tavrin`: the same exit
status and the same sentence from both. Then what a table cannot hold: a signal in the middle of
a run and a reader that goes away (each against a simulated meter of its own, which must have been
stopped), a second signal during an exchange that does not end, and the port list printed alike.

Environment: TAVRIN_TOOL (the tool), TAVRIN_SIM (tavrin-sim), TAVRIN_LIBRARY and PYTHONPATH (the
package), TAVRIN_CLIS (which of "tool,python" to run).
"""

from __future__ import annotations

import contextlib
import os
import re
import resource
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path
from typing import Callable, List, Optional, Tuple

import pytest

TOOL = os.environ.get("TAVRIN_TOOL", "")
SIM = os.environ.get("TAVRIN_SIM", "")
CLIS = {
    "tool": [TOOL],
    "python": [sys.executable, "-m", "tavrin"],
}
CHOSEN = [name for name in os.environ.get("TAVRIN_CLIS", "tool,python").split(",") if name]
RUN_TIMEOUT = 60
EARLIER = "# an earlier run\n"
LONG_EARLIER = EARLIER + "".join(f"2026-01-01T00:00:{n % 60:02}.000+00:00,1.0,OHM,0,meter,earlier\n"
                                 for n in range(200))
ISO_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"
GOLDEN = Path(__file__).resolve().parents[1] / "golden"
UNENDED = "2026-01-01T00:00:00.000+00:00,1.0,OHM,0,meter,"  # a last line without its line end


def run(cli: str, args: List[str], **kwargs) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_COM")}
    return subprocess.run(CLIS[cli] + args, capture_output=True, text=True, env=env,
                          timeout=RUN_TIMEOUT, **kwargs)


def shown(result: subprocess.CompletedProcess) -> str:
    return f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"


def sections(log: str) -> List[List[str]]:
    """The run sections of a CSV log: each from its first header line on."""
    runs: List[List[str]] = []
    for line in log.splitlines():
        if line.startswith("# tavrin "):
            runs.append([])
        if runs:
            runs[-1].append(line)
    return runs


def rows(log: str) -> List[List[str]]:
    return [line.split(",") for line in log.splitlines()
            if not line.startswith("#") and not line.startswith("time,")]


def one_run_of_simulated_rows(verdict: str, count: int) -> Callable[[str], bool]:
    def check(log: str) -> bool:
        table = rows(log)
        return (len(sections(log)) == 1 and len(table) == count and
                all(row[4:] == ["simulated", verdict] for row in table))
    return check


@dataclass
class Case:
    name: str
    args: List[str]
    status: int
    phrases: List[str]
    earlier_log: bool = False  # {csv} exists with an earlier run in it
    earlier_text: str = EARLIER  # what that earlier run left
    simulator: Optional[List[str]] = None  # tavrin-sim with these options serves {sim}
    log: Optional[Callable[[str], bool]] = None  # what {csv} must hold afterwards
    fifo: bool = False  # {csv} is a FIFO that nothing reads
    recording: Optional[bytes] = None  # what {trace} holds


ONE_READING = ["measure", "--simulate", "--count", "1", "--csv", "{csv}"]
# What tavrin-sim's noise of 0.01 gives with the seed 5: the same from both command lines.
SEEDED_READINGS = ["12.3173", "12.432", "12.3932"]

CASES = [
    Case("no meter named", ["measure", "--count", "1"], 2,
         ["no meter named: give --port N, --device PATH or --simulate",
          "What `tavrin ports` shows:", "port 1  "]),
    Case("two meters named", ["measure", "--port", "1", "--simulate", "--count", "1"], 2,
         ["--port and --simulate each name a meter: give exactly one of them"]),
    Case("empty device", ["measure", "--device", "", "--count", "1"], 2,
         ["--device names no device (the name is empty)"]),
    Case("noise without the simulated meter",
         ["measure", "--port", "1", "--noise", "0.01", "--count", "1"], 2,
         ["--noise is for the simulated meter: give --simulate"]),
    Case("simulated meter with noise",
         ["measure", "--simulate", "--noise", "0.01", "--count", "3", "--interval", "0",
          "--csv", "{csv}"], 0, ["readings: 3, failures: 0", "mOHM  [simulated]"],
         log=lambda log: len({row[1] for row in rows(log)}) == 3),
    Case("seed without the simulated meter",
         ["measure", "--port", "1", "--seed", "5", "--count", "1"], 2,
         ["--seed is for the simulated meter: give --simulate"]),
    Case("simulated meter with a seed",
         ["measure", "--simulate", "--noise", "0.01", "--seed", "5", "--count", "3",
          "--interval", "0", "--csv", "{csv}"], 0, ["12.3173 mOHM  [simulated]"],
         log=lambda log: "(noise 0.01, seed 5)\n" in log and
         [row[1] for row in rows(log)] == SEEDED_READINGS),
    Case("csv on a full disk",
         ["measure", "--simulate", "--count", "2", "--interval", "0", "--csv", "/dev/full"], 1,
         ["cannot write /dev/full: No space left on device"]),
    Case("existing csv", ONE_READING, 2,
         ["exists: give --append to add this run to it or --overwrite to replace it"],
         earlier_log=True, log=lambda log: log == EARLIER),
    Case("existing csv appended", ONE_READING + ["--append"], 0, ["readings: 1, failures: 0"],
         earlier_log=True,
         log=lambda log: log.startswith(EARLIER) and len(sections(log)) == 1 and
         len(rows(log)) == 1 and log.count("time,value,unit,status,source,verdict") == 1),
    Case("existing csv overwritten", ONE_READING + ["--overwrite"], 0,
         ["readings: 1, failures: 0"], earlier_log=True,
         log=lambda log: EARLIER not in log and len(rows(log)) == 1),
    # A log longer than the new run: not one of its lines may stay behind the new one.
    Case("longer csv overwritten", ONE_READING + ["--overwrite"], 0,
         ["readings: 1, failures: 0"], earlier_log=True, earlier_text=LONG_EARLIER,
         log=lambda log: "earlier" not in log and len(rows(log)) == 1 and
         log.endswith("standard deviation 0 mOHM\n")),
    Case("limits met",
         ["measure", "--simulate", "--count", "2", "--interval", "0", "--limits", "10m:20m",
          "--csv", "{csv}"], 0,
         ["12.345 mOHM  PASS  [simulated]", "limits 10m:20m: PASS 2, FAIL 0"],
         log=one_run_of_simulated_rows("PASS", 2)),
    Case("limits failed",
         ["measure", "--simulate", "--count", "2", "--interval", "0", "--limits", ":12m",
          "--csv", "{csv}"], 3,
         ["12.345 mOHM  FAIL  [simulated]", "limits :12m: PASS 0, FAIL 2"],
         log=one_run_of_simulated_rows("FAIL", 2)),
    Case("limits failed by an open circuit",
         ["measure", "--device", "{sim}", "--count", "1", "--limits", "10m:20m"], 3,
         ["failed: error 303 (TAVRIN_ERR_OVERRANGE)", "limits 10m:20m: PASS 0, FAIL 1"],
         simulator=["-r", "open"]),
    Case("limits that are no band", ["measure", "--simulate", "--limits", "2M:3M"], 2,
         ['--limits: "2M" is not a resistance']),
    Case("wire trace", ["scpi", "--simulate", "--trace", "*IDN?"], 0,
         [">> 04 30 30 30 30 73 72 02 2A 49 44 4E 3F 0A 03 DF  "
          "<EOT>0000sr<STX>*IDN?<LF><ETX>[check DF good]", "[check 95 good]",
          "TAVRIN,SIMULATED MICRO-OHMMETER,00,1.8  [simulated]"]),
    Case("scpi error queue", ["scpi", "--simulate", "--check-errors", "FOO"], 1,
         ['after "FOO" the meter reports: -113,"Undefined header"']),
    # A log whose last line has no line end: the run starts on a line of its own.
    Case("appended to a line without its end", ONE_READING + ["--append"], 0,
         ["readings: 1, failures: 0"], earlier_log=True, earlier_text=UNENDED,
         log=lambda log: log.startswith(UNENDED + "\n# tavrin ") and len(rows(log)) == 2),
    Case("replay of a FIFO", ["measure", "--device", "replay://{csv}", "--count", "1"], 1,
         ["the recording is a FIFO: a recording is read from a regular file"], fifo=True),
    Case("recorded pace without a replay", ["measure", "--simulate", "--recorded-pace"], 2,
         ["--recorded-pace is for a replay: give --device replay://FILE"]),
    Case("a recording with a NUL byte", ["measure", "--device", "replay://{trace}"], 1,
         ["recording line 3: a NUL byte in column 11"],
         recording=b"# tavrin-trace 1\n  1.0 >> 04\n  2.0 << 0\x006\n"),
    Case("a recording of another format version", ["measure", "--device", "replay://{trace}"], 1,
         ["recording line 1: format version 12 is not known (this driver reads version 1)"],
         recording=b"# tavrin-trace 12\n  1.0 >> 04\n"),
    Case("a recording whose time goes back", ["measure", "--device", "replay://{trace}"], 1,
         ["recording line 3: the time goes back, to 4.500 ms after 5.000 ms"],
         recording=b"# tavrin-trace 1\n  5.0 >> 04\n  4.5 << 06\n"),
    # Made before recordings kept the identity: replayed without asking for it.
    Case("a recording without the identity",
         ["measure", "--device", f"replay://{GOLDEN}/read_milliohm.trace", "--count", "1",
          "--csv", "{csv}"], 0, ["  12.345 mOHM  [replay]", "readings: 1, failures: 0  [replay]"],
         log=lambda log: [row[4] for row in rows(log)] == ["replay:meter"] and
         f"# replay of {GOLDEN}/read_milliohm.trace, recorded from tavrin-sim (simulated); "
         "the times are the replay's" in log),
    Case("an answer replayed", ["scpi", "--device", f"replay://{GOLDEN}/query.trace", "*IDN?"], 0,
         ["TAVRIN,SIMULATED MICRO-OHMMETER,00,1.8  [replay, simulated]"]),
]


@pytest.mark.parametrize("cli", CHOSEN)
@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_command_line(cli: str, case: Case, tmp_path: Path) -> None:
    csv, trace = tmp_path / "run.csv", tmp_path / "run.trace"
    if case.earlier_log:
        csv.write_text(case.earlier_text)
    if case.fifo:
        os.mkfifo(csv)
    if case.recording is not None:
        trace.write_bytes(case.recording)
    with contextlib.ExitStack() as stack:
        sim = stack.enter_context(Simulator(*case.simulator)) if case.simulator else None
        args = [arg.replace("{csv}", str(csv)).replace("{sim}", sim.link if sim else "")
                .replace("{trace}", str(trace)) for arg in case.args]
        result = run(cli, args)
    assert result.returncode == case.status, shown(result)
    for phrase in case.phrases:
        assert phrase in result.stdout + result.stderr, shown(result)
    assert "Traceback" not in result.stderr, shown(result)
    if case.status == 2:
        assert "sage: " in result.stderr, "bad arguments come with the usage\n" + shown(result)
    if case.log is not None:
        assert case.log(csv.read_text()), csv.read_text()


@pytest.mark.parametrize("cli", CHOSEN)
def test_csv_dash_is_the_log_on_stdout_with_the_lines_for_people_on_stderr(cli: str,
                                                                           tmp_path: Path) -> None:
    result = run(cli, ["measure", "--simulate", "--count", "2", "--interval", "0", "--csv", "-"],
                 cwd=tmp_path)
    assert result.returncode == 0, shown(result)
    assert result.stdout.startswith("# tavrin ") and len(rows(result.stdout)) == 2, shown(result)
    assert "time,value,unit,status,source,verdict" in result.stdout, shown(result)
    assert "readings: 2, failures: 0  [simulated]" in result.stderr, shown(result)
    assert "12.345 mOHM  [simulated]" not in result.stdout, shown(result)
    assert not (tmp_path / "-").exists(), "a file named - was written"


@pytest.mark.parametrize("cli", CHOSEN)
def test_errors_an_earlier_command_left_are_not_blamed_on_this_one(cli: str) -> None:
    with Simulator() as sim:
        left = run(cli, ["scpi", "--device", sim.link, "FOO"])  # leaves -113 in the queue
        assert left.returncode == 0, shown(left)
        result = run(cli, ["scpi", "--device", sim.link, "--check-errors", "*CLS"])
    assert result.returncode == 1, shown(result)
    assert ('before "*CLS" the meter\'s queue already held: -113,"Undefined header"'
            in result.stderr), shown(result)
    assert 'after "*CLS" the meter reports' not in result.stderr, shown(result)


@pytest.mark.parametrize("cli", CHOSEN)
def test_a_slow_reading_is_not_made_up_by_readings_back_to_back(cli: str, tmp_path: Path) -> None:
    """A meter silent for one reading (a time-out of 0.8 s, four slots of 0.2 s): the slots it
    overran go by. Readings made up in a burst would come a few milliseconds apart."""
    csv = tmp_path / "run.csv"
    with Simulator("--silent-skip", "12", "--silent-count", "1", "--silent-frames", "1") as sim:
        result = run(cli, ["measure", "--device", sim.link, "--count", "8", "--interval", "0.2",
                           "--timeout", "0.8", "--csv", str(csv)])
    assert result.returncode == 1, shown(result)  # the silent reading failed
    table = rows(csv.read_text())
    assert len(table) == 8 and any(row[3] == "231" for row in table), table
    times = [datetime.fromisoformat(row[0]) for row in table]
    gaps = [(b - a).total_seconds() for a, b in zip(times, times[1:])]
    assert min(gaps) > 0.1, f"readings back to back: {gaps}"


LIMITS_TABLE = Path(__file__).resolve().parents[1] / "support" / "limits_table.tsv"
LIMITS_LINES = [line.split("\t") for line in LIMITS_TABLE.read_text(encoding="utf-8").splitlines()
                if line and not line.startswith("#")]


@pytest.mark.parametrize("cli", CHOSEN)
@pytest.mark.parametrize("line", LIMITS_LINES, ids=[line[0] for line in LIMITS_LINES])
def test_every_line_of_the_limits_table(cli: str, line: List[str]) -> None:
    """The same answer for every --limits text, given as a separate argument as a user types
    it (a value that begins with a minus sign among them)."""
    text, band = line[0], line[1]
    result = run(cli, ["measure", "--simulate", "--count", "1", "--interval", "0",
                       "--limits", text])
    if band == "refused":
        assert result.returncode == 2, shown(result)
        assert "--limits: " in result.stderr and line[2] in result.stderr, shown(result)
    else:
        passed = parse_band(band, 0.012345)  # the simulated meter reads 12.345 mOHM
        assert result.returncode == (0 if passed else 3), shown(result)
        assert f"limits {text}: PASS {int(passed)}, FAIL {int(not passed)}" in result.stdout, \
            shown(result)


def parse_band(band: str, ohms: float) -> bool:
    """Whether ohms lies in a band as the tool writes it ("0.01 OHM to 0.02 OHM", "up to 5000
    OHM", "at least 2000 OHM")."""
    numbers = [float(word) for word in band.split() if word not in ("OHM", "to", "up", "at",
                                                                    "least")]
    if band.startswith("up to"):
        return ohms <= numbers[0]
    if band.startswith("at least"):
        return ohms >= numbers[0]
    return numbers[0] <= ohms <= numbers[1]


# --- against a simulated meter of the test's own ---------------------------------------------

class Simulator:
    """tavrin-sim behind a symlink, for as long as the with-block runs."""

    def __init__(self, *options: str) -> None:
        self.options = list(options)
        self.dir = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.dir.name, "meter")

    def __enter__(self) -> "Simulator":
        if not SIM:
            pytest.skip("TAVRIN_SIM is not set")
        self.process = subprocess.Popen([SIM, "--link", self.link, *self.options],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.link):
            assert self.process.poll() is None and time.monotonic() < deadline, \
                "the simulator did not start"
            time.sleep(0.02)
        return self

    def measuring(self) -> bool:
        """The meter's own word (operation condition bit 16), through the tool once the line is
        free."""
        result = run("tool", ["scpi", "--device", self.link, "STAT:OPER:COND?"])
        assert result.returncode == 0, shown(result)
        return int(result.stdout) & 16 != 0

    def __exit__(self, *exc) -> None:
        self.process.terminate()
        self.process.wait(timeout=10)
        self.dir.cleanup()


def wait_for_rows(csv: Path, count: int, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and process.poll() is None:
        if csv.exists() and len(rows(csv.read_text())) >= count:
            return
        time.sleep(0.05)
    raise AssertionError(f"no {count} readings in the log: {csv.read_text()}")


@pytest.mark.parametrize("cli", CHOSEN)
@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGHUP],
                         ids=["SIGTERM", "SIGHUP"])
def test_a_signal_mid_run_stops_the_meter_and_marks_the_log(cli: str, signal_number: int,
                                                            tmp_path: Path) -> None:
    csv, err = tmp_path / "run.csv", tmp_path / "stderr"
    with Simulator() as sim, open(err, "w") as err_file:
        process = subprocess.Popen(
            CLIS[cli] + ["measure", "--device", sim.link, "--interval", "0.1", "--csv", str(csv)],
            stdout=subprocess.DEVNULL, stderr=err_file)
        try:
            # Readings of status 0: the meter measures (it answers 302 otherwise).
            wait_for_rows(csv, 2, process)
            process.send_signal(signal_number)
            status = process.wait(timeout=RUN_TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()
        assert status == 128 + signal_number, err.read_text()
        assert "stopping: finishing the exchange in progress (up to 6 s)" in err.read_text()
        assert not sim.measuring(), "the meter was left measuring"
    lines = csv.read_text().splitlines()
    name = signal.Signals(signal_number).name
    assert re.fullmatch(rf"# interrupted: {name} at {ISO_TIME}", lines[-1]), lines
    assert lines[-2].startswith("# minimum ") and lines[-3].startswith("# readings: "), lines
    assert all(row[3] == "0" for row in rows("\n".join(lines))), lines


@pytest.mark.parametrize("cli", CHOSEN)
def test_a_csv_log_to_a_fifo_nobody_reads_is_refused_at_once(cli: str, tmp_path: Path) -> None:
    fifo = tmp_path / "log"
    os.mkfifo(fifo)
    start = time.monotonic()
    result = run(cli, ["measure", "--simulate", "--count", "1", "--csv", str(fifo)])
    assert result.returncode == 2, shown(result)
    assert (f"cannot write {fifo}: it is a FIFO that no program reads (start its reader first)"
            in result.stderr), shown(result)
    assert time.monotonic() - start < RUN_TIMEOUT / 2, "it waited for a reader"


@pytest.mark.parametrize("cli", CHOSEN)
def test_a_reader_that_goes_away_stops_the_meter(cli: str) -> None:
    with Simulator() as sim:
        process = subprocess.Popen(
            CLIS[cli] + ["measure", "--device", sim.link, "--interval", "0.05"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert process.stdout is not None and process.stdout.readline()
            process.stdout.close()  # `| head -1`
            _, err = process.communicate(timeout=RUN_TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()
        assert process.returncode == 141, err
        assert "cannot write stdout: Broken pipe" in err
        assert not sim.measuring(), "the meter was left measuring"


def test_both_list_the_ports_alike(tmp_path: Path) -> None:
    if len(CHOSEN) < 2:
        pytest.skip("only one of the two command lines is built")
    sys_root, dev_root = tmp_path / "sys", tmp_path / "dev"
    machine = sys_root / "class" / "tty" / "ttyS0"
    machine.mkdir(parents=True)
    (machine / "type").write_text("4\n")
    # A USB adapter with its driver, a by-id name and a latency timer of 16 ms.
    port_dir = sys_root / "devices" / "usb1" / "1-2" / "1-2:1.0" / "ttyUSB0"
    port_dir.mkdir(parents=True)
    for name, value in (("idVendor", "0403"), ("idProduct", "6001"), ("serial", "A9XK3QZ1")):
        (port_dir.parent.parent / name).write_text(value + "\n")
    (port_dir / "latency_timer").write_text("16\n")
    driver = sys_root / "bus" / "usb-serial" / "drivers" / "ftdi_sio"
    driver.mkdir(parents=True)
    (port_dir / "driver").symlink_to(driver)
    (sys_root / "bus" / "usb-serial" / "devices").mkdir()
    (sys_root / "bus" / "usb-serial" / "devices" / "ttyUSB0").symlink_to(port_dir)
    (sys_root / "class" / "tty" / "ttyUSB0").mkdir()
    (sys_root / "class" / "tty" / "ttyUSB0" / "device").symlink_to(port_dir)
    (dev_root / "serial" / "by-id").mkdir(parents=True)
    (dev_root / "ttyUSB0").write_text("")
    (dev_root / "serial" / "by-id" / "usb-FTDI-if00-port0").symlink_to("../../ttyUSB0")
    roots = ["ports", "--sys-root", str(sys_root), "--dev-root", str(dev_root)]
    tool, python = run("tool", roots), run("python", roots)
    assert tool.returncode == python.returncode == 0, shown(python)
    assert python.stdout == tool.stdout and "ttyS0" in tool.stdout
    assert "driver ftdi_sio, latency timer 16 ms" in tool.stdout, tool.stdout
    assert "echo 1 | sudo tee " in tool.stdout and "usb-FTDI-if00-port0" in tool.stdout


# --- recordings, replay and reconnecting -----------------------------------------------------

EVENT_LINE = re.compile(r"^ +\d+\.\d{3} (>>|<<|--) ([0-9A-F]{2}(?: [0-9A-F]{2})*)  # (.*)$")


def readings_of(stdout: str) -> List[str]:
    """The readings on stdout without their time and the simulated meter's mark."""
    return [line.split("  ")[1] for line in stdout.splitlines()
            if re.match(r"^\d{4}-\d\d-\d\d ", line)]


def plant(lines: List[str], marker: str, index_in_line: int, new: str) -> Tuple[int, int, str]:
    """Changes one host byte of the first event line whose comment holds marker; returns the
    byte's offset among the host bytes, the line's number and the recorded byte."""
    offset = 0
    for number, line in enumerate(lines, 1):
        m = EVENT_LINE.match(line)
        if not m:
            continue
        hexes = m.group(2).split()
        if marker in m.group(3):
            old = hexes[index_in_line]
            hexes[index_in_line] = new
            lines[number - 1] = line.replace(m.group(2), " ".join(hexes))
            return offset + index_in_line, number, old
        if m.group(1) == ">>":
            offset += len(hexes)
    raise AssertionError(f"no event line with {marker}")


@pytest.mark.parametrize("cli", CHOSEN)
def test_a_recording_replays_through_both(cli: str, tmp_path: Path) -> None:
    path = tmp_path / "run.trace"
    args = ["measure", "--reset", "-n", "2", "-i", "0"]
    live = run(cli, args + ["--simulate", "--record", str(path)])
    assert live.returncode == 0, shown(live)
    lines = path.read_text().splitlines()
    assert lines[0] == "# tavrin-trace 1" and re.fullmatch(r"# driver: tavrin \d\S*", lines[1])
    assert lines[2] == ("# line: 9600 baud, 8N1, block check on, time-out 1 s, group address 0, "
                        "device address 0"), lines
    assert lines[3].startswith("# meter: the simulated meter on "), lines
    events = [line for line in lines if not line.startswith("#")]
    assert events and all(EVENT_LINE.match(line) for line in events), events
    assert len(readings_of(live.stdout)) == 2, shown(live)
    for replayer in CHOSEN:
        replayed = run(replayer, args + ["--device", f"replay://{path}"])
        assert replayed.returncode == 0, shown(replayed)
        assert readings_of(replayed.stdout) == readings_of(live.stdout), shown(replayed)

    again = run(cli, args + ["--simulate", "--record", str(path)])
    assert again.returncode == 1 and "never replaced" in again.stderr, shown(again)

    offset, number, recorded = plant(lines, "<STX>INIT<LF>", 8, "4A")
    assert recorded == "49", lines[number - 1]
    planted = tmp_path / "planted.trace"
    planted.write_text("\n".join(lines) + "\n")
    result = run(cli, args + ["--device", f"replay://{planted}"])
    assert result.returncode == 1, shown(result)
    assert "  serial layer: error -115 (TAVRIN_SERIAL_REPLAY_MISMATCH): " in result.stderr
    assert (f"  host byte {offset} (recording line {number}): the driver sent 49, the "
            "recording has 4A") in result.stderr, shown(result)


class Restartable:
    """tavrin-sim behind a symlink that the test stops and starts again."""

    def __init__(self, link: Path, *options: str) -> None:
        self.link, self.options, self.process = link, list(options), None

    def start(self) -> None:
        if not SIM:
            pytest.skip("TAVRIN_SIM is not set")
        self.process = subprocess.Popen([SIM, "--link", str(self.link), *self.options],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not self.link.exists():
            assert self.process.poll() is None and time.monotonic() < deadline, \
                "the simulator did not start"
            time.sleep(0.02)

    def stop(self) -> None:
        if self.process is not None:
            self.process.terminate()
            self.process.wait(timeout=10)
            self.process = None
        if os.path.lexists(self.link):
            self.link.unlink()


def measure_through_a_restart(cli: str, tmp_path: Path, *flags: str,
                              sim_options: Tuple[str, ...] = ()):
    """Six readings from a simulator that stops after two and comes back two seconds later."""
    csv, err = tmp_path / "run.csv", tmp_path / "stderr"
    sim = Restartable(tmp_path / "meter", *sim_options)
    sim.start()
    try:
        with open(err, "w") as err_file:
            process = subprocess.Popen(
                CLIS[cli] + ["measure", "--device", str(sim.link), "-n", "6", "-i", "0.3",
                             "--csv", str(csv), *flags],
                stdout=subprocess.PIPE, stderr=err_file, text=True)
            try:
                wait_for_rows(csv, 2, process)
                sim.stop()
                time.sleep(2.0)
                sim.start()
                out, _ = process.communicate(timeout=RUN_TIMEOUT)
            finally:
                if process.poll() is None:
                    process.kill()
    finally:
        sim.stop()
    return process.returncode, out, err.read_text(), csv.read_text()


# The line settings of the first open are the ones the reconnection uses: a meter at other
# addresses, without the block check, answers nothing to the defaults.
LINE_SETTINGS = {
    "defaults": ((), ()),
    "other addresses, rate and check": (
        ("--group", "1", "--address", "2", "--baud", "19200", "--no-block-check"),
        ("-a", "1:2", "--no-block-check")),
}


@pytest.mark.parametrize("cli", CHOSEN)
@pytest.mark.parametrize("settings", LINE_SETTINGS, ids=list(LINE_SETTINGS))
def test_reconnect_goes_on_through_a_restarted_simulator(cli: str, settings: str,
                                                         tmp_path: Path) -> None:
    flags, sim_options = LINE_SETTINGS[settings]
    status, out, err, log = measure_through_a_restart(cli, tmp_path, "--reconnect", *flags,
                                                      sim_options=sim_options)
    shown_run = f"exit {status}\n{out}\n{err}\n{log}"
    assert status == 0, shown_run
    table = rows(log)
    assert len(table) == 6 and all(row[1:5] == ["12.345", "mOHM", "0", "simulated"]
                                   for row in table), \
        "six readings, none lost, none doubled\n" + shown_run
    times = [row[0] for row in table]
    assert times == sorted(set(times)), shown_run
    lines = log.splitlines()
    failed = [i for i, line in enumerate(lines) if line.startswith("# port failed at ")]
    back = [i for i, line in enumerate(lines)
            if re.fullmatch(rf"# reconnected at {ISO_TIME} after \d+ s", line)]
    assert len(failed) == 1 and back == [failed[0] + 1], shown_run
    before = len(rows("\n".join(lines[:failed[0]])))
    assert 2 <= before < 6, "readings on both sides of the gap\n" + shown_run
    assert re.search(r"reconnect attempt 1 after 1 s: error -10\d", err), shown_run
    assert "the meter is back" in err and "reconnected: 1 time" in out, shown_run


@pytest.mark.parametrize("cli", CHOSEN)
def test_without_reconnect_a_port_failure_ends_the_run(cli: str, tmp_path: Path) -> None:
    status, out, err, log = measure_through_a_restart(cli, tmp_path)
    assert status == 1 and "# port failed" not in log and "reconnect attempt" not in err, \
        f"{out}\n{err}\n{log}"
    assert len(rows(log)) < 6, log


@pytest.mark.parametrize("cli", CHOSEN)
def test_a_second_signal_quits_at_once_and_says_the_meter_was_not_stopped(
        cli: str, tmp_path: Path) -> None:
    csv = tmp_path / "run.csv"
    master, slave = os.openpty()  # a meter that never answers: INIT waits its whole time-out
    try:
        process = subprocess.Popen(
            CLIS[cli] + ["measure", "--device", os.ttyname(slave), "--timeout", "30", "--csv",
                         str(csv)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            wait_for_header(csv, process)
            process.send_signal(signal.SIGINT)
            time.sleep(0.3)
            process.send_signal(signal.SIGINT)
            _, err = process.communicate(timeout=10)  # not the 30 s of the time-out
        finally:
            if process.poll() is None:
                process.kill()
    finally:
        os.close(master)
        os.close(slave)
    assert process.returncode == 130, err
    assert "(up to 180 s)" in err and "quit at once: the meter was not stopped" in err, err
    assert csv.read_text().splitlines()[-1] == \
        "# interrupted: a second signal quit at once; the meter was not stopped"


def wait_for_header(csv: Path, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and process.poll() is None:
        if csv.exists() and "time,value" in csv.read_text():
            return
        time.sleep(0.05)
    raise AssertionError("the log got no header")


# --- what a recording keeps, and how its replay ends --------------------------------------------

REAL_IDENTITY = "TAVRIN,MICRO-OHMMETER,12345,1.8"
SIMULATED_IDENTITY = "TAVRIN,SIMULATED MICRO-OHMMETER,00,1.8"
# A recording made with the simulated meter of --simulate, with the simulator on a device (its
# identity says what it is), and with a meter whose identity is no simulator's.
RECORDED_FROM = {
    "--simulate": (None, SIMULATED_IDENTITY, "simulated"),
    "the simulator on a device": ((), SIMULATED_IDENTITY, "simulated"),
    "a meter on a device": (("--idn", REAL_IDENTITY), REAL_IDENTITY, "meter"),
}


@pytest.mark.parametrize("cli", CHOSEN)
@pytest.mark.parametrize("made", RECORDED_FROM, ids=list(RECORDED_FROM))
def test_a_replay_says_what_it_replays_and_ends_with_its_recording(cli: str, made: str,
                                                                   tmp_path: Path) -> None:
    options, identity, source = RECORDED_FROM[made]
    path = tmp_path / "run.trace"
    with contextlib.ExitStack() as stack:
        meter = (["--simulate"] if options is None
                 else ["--device", stack.enter_context(Simulator(*options)).link])
        live = run(cli, ["measure", "-n", "2", "-i", "0", "--record", str(path), *meter])
    assert live.returncode == 0, shown(live)
    live_mark = "  [simulated]" if source == "simulated" else ""
    assert all(line.endswith(live_mark) for line in live.stdout.splitlines()), shown(live)
    lines = path.read_text().splitlines()
    assert f"# identity: {identity}" in lines and f"# source: {source}" in lines, lines
    assert lines[-1] == "# end: 2 readings", lines
    mark = "  [replay, simulated]" if source == "simulated" else "  [replay]"
    for replayer in CHOSEN:
        csv = tmp_path / f"{replayer}.csv"
        # No --count: the recording says how many readings it holds.
        replayed = run(replayer, ["measure", "--device", f"replay://{path}", "--csv", str(csv)])
        assert replayed.returncode == 0, shown(replayed)
        assert readings_of(replayed.stdout) == readings_of(live.stdout), shown(replayed)
        out = replayed.stdout.splitlines()
        assert all(line.endswith(mark) for line in out), shown(replayed)
        assert f"end of the recording after 2 readings{mark}" in out, shown(replayed)
        log = csv.read_text()
        assert [row[4] for row in rows(log)] == [f"replay:{source}"] * 2, log
        assert re.search(rf"^# replay of {re.escape(str(path))}, recorded from .+; the times are "
                         r"the replay's$", log, re.M), log


def cut_after_the_first_reading(text: str, in_a_line: bool) -> str:
    """The recording up to the end of its first reading (the meter's EOT after the fetched value),
    and with in_a_line the line after it cut in its first byte, as a full disk leaves it."""
    lines = text.splitlines()
    answer = next(i for i, line in enumerate(lines) if "OHM<CR><LF>" in line)
    kept = "\n".join(lines[:answer + 3]) + "\n"
    after = lines[answer + 3]
    return kept + after[:after.index(">> ") + 4] if in_a_line else kept


CUTS = {"at a line's end": False, "in a line": True}


@pytest.mark.parametrize("cli", CHOSEN)
@pytest.mark.parametrize("cut", CUTS, ids=list(CUTS))
def test_a_recording_cut_short_ends_its_replay_with_what_it_holds(cli: str, cut: str,
                                                                   tmp_path: Path) -> None:
    whole, path = tmp_path / "whole.trace", tmp_path / "cut.trace"
    live = run(cli, ["measure", "--simulate", "-n", "2", "-i", "0", "--record", str(whole)])
    assert live.returncode == 0, shown(live)
    path.write_text(cut_after_the_first_reading(whole.read_text(), CUTS[cut]))
    for replayer in CHOSEN:
        csv = tmp_path / f"{replayer}.csv"
        result = run(replayer, ["measure", "--device", f"replay://{path}", "--csv", str(csv)])
        assert result.returncode == 1, shown(result)
        assert readings_of(result.stdout) == ["12.345 mOHM"], shown(result)
        assert "the recording ended after 1 reading  [replay, simulated]" in result.stdout
        assert re.search(r"the recording ended after 1 reading: host byte \d+: the driver sent "
                         r"04 after its last event \(line \d+\)", result.stderr), shown(result)
        assert ("was cut short" in result.stderr) == CUTS[cut], shown(result)
        # Neither a silent meter's sentence nor a failed write's.
        assert "error 231" not in result.stdout + result.stderr, shown(result)
        assert "error 230" not in result.stdout + result.stderr, shown(result)
        log = csv.read_text()
        assert len(rows(log)) == 1 and "\n# the recording ended after 1 reading: " in log, log


@pytest.mark.parametrize("cli", CHOSEN)
def test_a_recording_made_at_a_long_interval_replays_at_the_drivers_speed(
        cli: str, tmp_path: Path) -> None:
    path = tmp_path / "slow.trace"
    args = ["measure", "-n", "3", "-i", "2"]
    live = run(cli, args + ["--simulate", "--record", str(path)])
    assert live.returncode == 0, shown(live)
    for replayer in CHOSEN:
        start = time.monotonic()
        replayed = run(replayer, args + ["--device", f"replay://{path}"])
        took = time.monotonic() - start
        assert replayed.returncode == 0 and len(readings_of(replayed.stdout)) == 3, \
            shown(replayed)
        assert took < 2.0, f"{took:.1f} s: the replay waited for the interval"
    # Told to, it keeps the recorded pace: four seconds from the first reading to the last.
    start = time.monotonic()
    paced = run(cli, args + ["--device", f"replay://{path}", "--recorded-pace"])
    assert paced.returncode == 0, shown(paced)
    assert time.monotonic() - start >= 3.5, "the recorded pace was not kept"


class BurstMeter:
    """A pty whose meter answers the first bytes it gets with a 1,024-byte burst of bytes that the
    trace names in five characters each (a meter at the wrong baud rate), then stays silent."""

    def __enter__(self) -> "BurstMeter":
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(self.slave)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def _serve(self) -> None:
        answered = False
        while not self.done.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if not ready:
                continue
            try:
                os.read(self.master, 4096)
            except OSError:
                continue  # the tool closed its side for a while
            if not answered:
                os.write(self.master, bytes(0xF0 | (i % 16) for i in range(1024)))
                answered = True

    def __exit__(self, *exc) -> None:
        self.done.set()
        self.thread.join(timeout=10)
        os.close(self.master)
        os.close(self.slave)


def failure_lines(result: subprocess.CompletedProcess) -> List[str]:
    return [line for line in result.stderr.splitlines() if " failed: error " in line]


@pytest.mark.parametrize("cli", CHOSEN)
def test_whatever_record_writes_replay_reads(cli: str, tmp_path: Path) -> None:
    path = tmp_path / "burst.trace"
    args = ["scpi", "--timeout", "0.3", "*IDN?"]
    with BurstMeter() as meter:
        live = run(cli, args + ["--device", meter.path, "--record", str(path)])
    assert failure_lines(live), shown(live)
    longest = max(len(line) for line in path.read_text(encoding="latin-1").splitlines())
    assert longest > 8000, f"the burst came in pieces ({longest} characters at most)"
    for replayer in CHOSEN:
        replayed = run(replayer, args + ["--device", f"replay://{path}"])
        assert replayed.returncode == live.returncode, shown(replayed)
        assert ([line.replace(f"replay://{path}", "") for line in failure_lines(replayed)] ==
                [line.replace(meter.path, "") for line in failure_lines(live)]), shown(replayed)


def small_files_only() -> None:
    """Files of this process may not grow beyond 4 KiB: a disk that is full."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


@pytest.mark.parametrize("cli", CHOSEN)
def test_a_recording_that_cannot_be_written_fails_the_run(cli: str, tmp_path: Path) -> None:
    path, csv = tmp_path / "run.trace", tmp_path / "run.csv"
    result = run(cli, ["measure", "--simulate", "-n", "20", "-i", "0", "--record", str(path),
                       "--csv", str(csv)], preexec_fn=small_files_only)
    assert result.returncode == 1, shown(result)
    assert f"tavrin: cannot write {path}: File too large" in result.stderr, shown(result)
    assert len(rows(csv.read_text())) < 20, "the run went on without its recording"
    assert csv.read_text().splitlines()[-1] == f"# failed: cannot write {path}: File too large"
