#!/usr/bin/env python3
"""Tests of the tavrin tool as a user runs it: arguments, measurements against the simulated
meter, failures and their messages, the wire trace, the port list, the manual's C example.

Usage: tool_test.py CASE --tool PATH --sim PATH --source DIR --build DIR [--cmake PATH --cc PATH]
Each CASE is one ctest test; the process exits 0 when it passes, 77 when it must be skipped.
"""
import argparse
import fcntl
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import tty

ARGS = None
SKIP = 77
# Generous bounds: these tests must pass on a loaded 2-core machine.
RUN_TIMEOUT = 60


class Failure(Exception):
    pass


def check(condition, message, *context):
    if not condition:
        raise Failure(message + "".join("\n--- " + str(c) for c in context))


def tool(*args, **kwargs):
    return subprocess.run([ARGS.tool, *args], capture_output=True, text=True,
                          timeout=RUN_TIMEOUT, **kwargs)


def shown(result):
    return f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"


def sentences():
    """The status sentences, read from the same table the tool is built from."""
    table = {}
    path = os.path.join(ARGS.source, "include", "tavrin_messages.def")
    pattern = re.compile(r'^TAVRIN_MESSAGE\((-?\d+), "(\w+)", "(.*)"\)$')
    with open(path) as f:
        for line in f:
            m = pattern.match(line.strip())
            if m:
                table[int(m.group(1))] = (m.group(2), m.group(3))
    check(len(table) > 30, "the status table was not read", path)
    return table


def expect_failure(result, code):
    name, sentence = sentences()[code]
    check(result.returncode == 1, f"a failure with {code} must exit 1", shown(result))
    check(f"error {code} ({name}): {sentence}" in result.stderr,
          f"the message of {code} must name it and give its sentence", shown(result))


class Simulator:
    """tavrin-sim serving a pty behind a symlink, for as long as the with-block runs."""

    def __init__(self, *options, program=None):
        self.dir = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.dir.name, "meter")
        self.command = [*(program or [ARGS.sim]), "--link", self.link, *options]

    def __enter__(self):
        self.process = subprocess.Popen(self.command, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.link):
            if self.process.poll() is not None or time.monotonic() > deadline:
                out, err = self.process.communicate(timeout=5)
                raise Failure(f"the simulator did not start: {self.command}\n{out}\n{err}")
            time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        self.process.send_signal(signal.SIGINT)
        try:
            self.stderr = self.process.communicate(timeout=10)[1]
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.stderr = self.process.communicate()[1]
        self.dir.cleanup()


class Pty:
    """A pty whose master this test drives by hand: a silent meter, or a scripted one."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(self.slave)
        # The tool opens the slave itself; this process keeps it only so it stays.

    def read(self, count, timeout=RUN_TIMEOUT):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < count:
            left = deadline - time.monotonic()
            check(left > 0, f"the host sent {data!r}, waiting for {count} bytes")
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                data += os.read(self.master, count - len(data))
        return data

    def read_frame(self):
        """One frame from the host: a poll frame, or a text frame up to its check character."""
        data = self.read(8)
        if data[7:8] != b"\x02":
            return data  # a poll frame ends in ENQ
        while not data.endswith(b"\x03"):
            data += self.read(1)
        return data

    def close(self):
        for fd in (self.master, self.slave):
            os.close(fd)


def block_check(text_with_etx):
    value = 0
    for byte in text_with_etx:
        value ^= byte
    return value | 0x80


# --- argument errors -------------------------------------------------------------------------

ARGUMENT_ERRORS = [
    # arguments, the usage line that must follow, a word the error must mention
    ([], "Usage: tavrin [OPTIONS] SUBCOMMAND", "subcommand"),
    (["frobnicate"], "Usage: tavrin [OPTIONS] SUBCOMMAND", "frobnicate"),
    (["measure", "--count", "0"], "Usage: tavrin measure", "--count"),
    (["measure", "--baud", "300"], "Usage: tavrin measure", "--baud"),
    (["measure", "--baud", "19201"], "Usage: tavrin measure", "--baud"),
    (["measure", "--port", "9"], "Usage: tavrin measure", "--port"),
    (["measure", "--timeout", "nan"], "Usage: tavrin measure", "--timeout"),
    (["measure", "--timeout", "-1"], "Usage: tavrin measure", "--timeout"),
    (["measure", "--interval", "x"], "Usage: tavrin measure", "--interval"),
    (["measure", "--group", "16"], "Usage: tavrin measure", "--group"),
    (["measure", "--address", "-1"], "Usage: tavrin measure", "--address"),
    (["measure", "--simulate", "--device", "/dev/null"], "Usage: tavrin measure", "--device"),
    (["measure", "--bogus"], "Usage: tavrin measure", "--bogus"),
    (["scpi"], "Usage: tavrin scpi", "TEXT"),
    (["scpi", "--simulate", "A" * 245], "Usage: tavrin scpi", "244"),
    (["scpi", "--simulate", "--no-block-check", "A" * 246], "Usage: tavrin scpi", "245"),
    (["scpi", "--count", "3", "*IDN?"], "Usage: tavrin scpi", "--count"),
    (["measure", "--simulate", "--append"], "Usage: tavrin measure", "--csv"),
    (["measure", "--simulate", "--limits", "5"], "Usage: tavrin measure", "LOW:HIGH"),
    (["measure", "--simulate", "--limits", ":"], "Usage: tavrin measure", "at least one"),
    (["measure", "--simulate", "--limits", "2M:3M"], "Usage: tavrin measure", "not a resistance"),
    (["measure", "--simulate", "--limits", "2:1"], "Usage: tavrin measure", "above"),
    (["ports", "--port", "1"], "Usage: tavrin ports", "--port"),
    (["sim", "--no-such-option"], "Usage: tavrin sim", "--no-such-option"),
]


def case_arguments():
    for args, usage, word in ARGUMENT_ERRORS:
        result = tool(*args)
        check(result.returncode == 2, f"{args}: bad arguments must exit 2", shown(result))
        check(usage in result.stderr, f"{args}: the usage must follow", shown(result))
        check(word in result.stderr.split("\n\n")[0], f"{args}: the error must name {word}",
              shown(result))
        check(result.stdout == "", f"{args}: nothing on stdout", shown(result))
        # The reason first, then one usage line that says where the options are explained; only
        # a meter named wrongly lists the ports between them.
        command = usage.split(" [")[0].replace("Usage: ", "")
        lines = result.stderr.splitlines()
        check(lines[0].startswith("tavrin: ") and lines[-1].startswith(usage)
              and lines[-1].endswith(f"(see `{command} --help`)")
              and (len(lines) == 2 or "What `tavrin ports` shows:" in result.stderr),
              f"{args}: the reason and one usage line, not the whole help", shown(result))
    for args in (["--help"], ["measure", "--help"], ["--version"]):
        result = tool(*args)
        check(result.returncode == 0 and result.stdout, f"{args} must print and exit 0",
              shown(result))
    check("--csv" in tool("measure", "--help").stdout, "measure --help names its options")


# --- measurements ----------------------------------------------------------------------------

LOCAL_TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"
ISO_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"


def read_csv(path):
    with open(path) as f:
        lines = f.read().splitlines()
    comments = [line for line in lines if line.startswith("#")]
    table = [line.split(",") for line in lines if not line.startswith("#")]
    return comments, table


def check_rows(rows, expected, result, source="meter"):
    """rows: the CSV rows after the column header; expected: (value or None, unit, status)."""
    check(len(rows) == len(expected), f"{len(expected)} rows expected", rows, shown(result))
    times = []
    for row, (value, unit, status) in zip(rows, expected):
        check(len(row) == 6 and re.fullmatch(ISO_TIME, row[0]),
              "time,value,unit,status,source,verdict", row)
        check(row[4:] == [source, ""], "the source, no verdict without limits", row)
        if value is None:
            check(row[1:3] == ["", ""], "a failed reading has no value", row)
        else:
            check(abs(float(row[1]) - value) < 1e-9 * max(1, abs(value)), "value", row)
            check(row[2] == unit, "unit", row)
        check(row[3] == str(status), "status code", row)
        times.append(row[0])
    check(times == sorted(times), "rows in time order", rows)


def case_measure_csv():
    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "log.csv")
        # The built-in simulated meter, which measures 12.345 mOhm.
        result = tool("measure", "--simulate", "--count", "3", "--interval", "0.05", "--csv", csv)
        check(result.returncode == 0, "a measurement of 3 readings succeeds", shown(result))
        readings = re.findall(rf"^{LOCAL_TIME}  (\S+) (\S+)  \[simulated\]$", result.stdout, re.M)
        check(readings == [("12.345", "mOHM")] * 3, "three readings with unit", shown(result))
        check("readings: 3, failures: 0" in result.stdout, "summary counts", shown(result))
        check("minimum 12.345 mOHM, maximum 12.345 mOHM, mean 12.345 mOHM, "
              "standard deviation 0 mOHM" in result.stdout, "summary values", shown(result))
        check("reading" not in result.stderr, "no progress line when stderr is no terminal",
              shown(result))

        comments, table = read_csv(csv)
        header = "\n".join(comments)
        check(comments[0] == "# tavrin 1.8.0 measure", "the tool's version first", header)
        check(re.search(rf"^# start: {ISO_TIME}$", header, re.M), "the start time", header)
        check(re.search(r"^# meter: the simulated meter on /dev/pts/\d+$", header, re.M),
              "where it measured", header)
        check("# line: time-out 1 s, group address 0, device address 0, 9600 baud, "
              "block check on" in header, "the line settings", header)
        check("# readings: 3, failures: 0" in header, "the summary at the end", header)
        check(table[0] == ["time", "value", "unit", "status", "source", "verdict"],
              "column names", table)
        check_rows(table[1:], [(12.345, "mOHM", 0)] * 3, result, source="simulated")


def case_progress():
    """With stdout redirected, a terminal on stderr shows a progress line rewritten in place."""
    pty = Pty()
    try:
        process = subprocess.Popen([ARGS.tool, "measure", "--simulate", "--count", "3",
                                    "--interval", "0.05"],
                                   stdout=subprocess.PIPE, stderr=pty.slave, text=True)
        out, _ = process.communicate(timeout=RUN_TIMEOUT)
        screen = b""
        while select.select([pty.master], [], [], 0.5)[0]:
            screen += os.read(pty.master, 4096)
    finally:
        pty.close()
    check(process.returncode == 0 and
          len(re.findall(rf"^{LOCAL_TIME}  12.345 mOHM  \[simulated\]$", out, re.M)) == 3,
          "three readings", out)
    steps = [f"\r\033[Kreading {n} of 3, 0 failed".encode() for n in (1, 2, 3)]
    check(all(step in screen for step in steps), "the progress line counts up", screen)
    check(screen.endswith(b"\r\033[K"), "and is taken away at the end", screen)


def case_measure_settings():
    """Addresses with hex digits, block check off, a value without unit mark, a given device."""
    with tempfile.TemporaryDirectory() as tmp, Simulator(
            "--address", "3:12", "--no-block-check", "--no-unit-mark", "-r", "150") as sim:
        csv = os.path.join(tmp, "log.csv")
        result = tool("measure", "--device", sim.link, "--group", "3", "--address", "12",
                      "--no-block-check", "--baud", "19200", "--timeout", "2.5", "--count", "2",
                      "--interval", "0", "--csv", csv)
        check(result.returncode == 0, "measures the meter at 3:12", shown(result))
        # A simulator on a device says so through its identity: the lines are marked.
        check(re.findall(rf"^{LOCAL_TIME}  (\S+) (\S+)  \[simulated\]$", result.stdout, re.M) ==
              [("150", "OHM")] * 2, "value scaled from the range", shown(result))
        comments, table = read_csv(csv)
        header = "\n".join(comments)
        check(f"# meter: {sim.link} (port 1)" in header, "the device in the header", header)
        check("# line: time-out 2.5 s, group address 3, device address 12, 19200 baud, "
              "block check off" in header, "the line settings", header)
        check_rows(table[1:], [(150.0, "OHM", 0)] * 2, result, source="simulated")


def case_measure_failures():
    """A meter that falls silent after the first reading: rows with the code, a summary with
    failures by code, exit 1."""
    # The identity (*IDN?) is a query of two frames, INIT one addressed frame; each reading is
    # three queries of two frames each.
    with tempfile.TemporaryDirectory() as tmp, Simulator(
            "--silent-skip", "9", "--silent-count", "1", "--silent-frames", "0") as sim:
        csv = os.path.join(tmp, "log.csv")
        start = time.monotonic()
        result = tool("measure", "--device", sim.link, "--timeout", "0.3", "--count", "3",
                      "--interval", "0", "--csv", csv)
        elapsed = time.monotonic() - start
        expect_failure(result, 231)
        check("in use: time-out 0.3 s, group address 0, device address 0, 9600 baud, "
              "block check on" in result.stderr, "231 names the settings in use", shown(result))
        check(re.search(rf"^{LOCAL_TIME}  12.345 mOHM  \[simulated\]$", result.stdout, re.M),
              "the first reading is shown", shown(result))
        check(len(re.findall(rf"^{LOCAL_TIME}  failed: error 231 ", result.stdout, re.M)) == 2,
              "each failed reading is shown", shown(result))
        check("readings: 1, failures: 2" in result.stdout, "summary counts", shown(result))
        check("failures by code: 231 (TAVRIN_ERR_READ) 2x" in result.stdout,
              "failures by code", shown(result))
        check("ABORT failed: error 231" in result.stderr, "the failed ABORT is reported",
              shown(result))
        check(elapsed < 30, f"time-outs of 0.3 s took {elapsed:.1f} s")
        _, table = read_csv(csv)
        check_rows(table[1:], [(12.345, "mOHM", 0), (None, "", 231), (None, "", 231)], result,
                   source="simulated")


def case_interrupt():
    """Ctrl-C ends an endless measurement cleanly: ABORT goes out, the summary is printed, the
    CSV holds every reading taken (it was flushed as it went), exit status 130."""
    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "log.csv")
        # Files, not pipes: the trace must never wait for a reader.
        out_file = open(os.path.join(tmp, "out"), "w+")
        err_file = open(os.path.join(tmp, "err"), "w+")
        process = subprocess.Popen([ARGS.tool, "measure", "--simulate", "--interval", "0.05",
                                    "--csv", csv, "--trace"], stdout=out_file, stderr=err_file)
        deadline = time.monotonic() + 30
        rows = []
        while len(rows) < 3 and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.05)
            if os.path.exists(csv):
                rows = read_csv(csv)[1][1:]
        check(len(rows) >= 3, "readings reach the CSV while the measurement runs", rows)
        process.send_signal(signal.SIGINT)
        process.wait(timeout=RUN_TIMEOUT)
        out_file.seek(0)
        err_file.seek(0)
        out, err = out_file.read(), err_file.read()
        out_file.close()
        err_file.close()
        result = subprocess.CompletedProcess(process.args, process.returncode, out, err)
        check(process.returncode == 130, "Ctrl-C ends the measurement with 130", shown(result))
        taken = int(re.search(r"^readings: (\d+), failures: 0  \[simulated\]$", out,
                              re.M).group(1))
        check(taken >= 3, "the summary counts the readings", shown(result))
        check(err.rfind("<STX>ABORT<LF><ETX>") > err.rfind("<STX>fetch?<LF><ETX>"),
              "ABORT is the last command sent", err[-2000:])
        check(len(read_csv(csv)[1]) - 1 == taken, "every reading is in the CSV")


# --- failures when opening -------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        check(time.monotonic() < deadline, f"waited in vain for {what}")
        time.sleep(0.05)


def case_interrupt_publishing():
    """A second signal while the last readings go to a broker that takes none: the meter had
    been stopped by then, and the log's last line says so, not that it was not stopped."""
    mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    if not os.access(mosquitto, os.X_OK) or "--publish" not in tool("measure", "--help").stdout:
        print("needs mosquitto and a tool built with the fleet (TAVRIN_BUILD_FLEET)")
        return SKIP
    with tempfile.TemporaryDirectory() as tmp:
        port, csv, err = free_port(), os.path.join(tmp, "log.csv"), os.path.join(tmp, "err")
        conf = os.path.join(tmp, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n")
        broker = subprocess.Popen([mosquitto, "-c", conf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        err_file = open(err, "w+")
        process = None
        try:
            wait_until(lambda: tool_connects(port), "the broker to listen")
            process = subprocess.Popen(
                [ARGS.tool, "measure", "--simulate", "--interval", "0.02", "--csv", csv,
                 "--publish", f"mqtt://127.0.0.1:{port}/plant"],
                stdout=subprocess.DEVNULL, stderr=err_file)
            wait_until(lambda: os.path.exists(csv) and len(read_csv(csv)[1]) > 3, "readings")
            broker.send_signal(signal.SIGSTOP)  # it takes nothing more
            time.sleep(0.3)
            process.send_signal(signal.SIGINT)
            wait_until(lambda: "to the broker" in open(err).read(), "the broker drain")
            process.send_signal(signal.SIGINT)
            process.wait(timeout=RUN_TIMEOUT)
        finally:
            broker.send_signal(signal.SIGCONT)
            broker.terminate()
            broker.wait(timeout=10)
            if process is not None and process.poll() is None:
                process.kill()
            err_file.close()
        stderr = open(err).read()
        check(process.returncode == 130, "a second signal ends the tool with 130", stderr)
        check("tavrin: quit at once: the meter had been stopped" in stderr,
              "stderr says the meter had been stopped", stderr)
        last = open(csv).read().splitlines()[-1]
        check(last == "# interrupted: a second signal quit at once while the last readings went "
              "to the broker; the meter had been stopped", "the log's last line", last)


def tool_connects(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def case_open_failures():
    missing = tool("scpi", "--device", "/nonexistent/ttyX", "*IDN?")
    expect_failure(missing, -103)
    check("/nonexistent/ttyX" in missing.stderr, "names the device", shown(missing))
    expect_failure(tool("measure", "--device", "/dev/null", "--count", "1"), -106)

    pty = Pty()
    try:
        start = time.monotonic()
        silent = tool("scpi", "--device", pty.path, "--timeout", "0.2", "--group", "2",
                      "--address", "5", "--baud", "4800", "*IDN?")
        elapsed = time.monotonic() - start
        expect_failure(silent, 231)
        check("in use: time-out 0.2 s, group address 2, device address 5, 4800 baud, "
              "block check on" in silent.stderr, "231 names the settings", shown(silent))
        check(elapsed < 20, f"a silent meter with a 0.2 s time-out took {elapsed:.1f} s")

        fcntl.flock(pty.slave, fcntl.LOCK_EX | fcntl.LOCK_NB)
        busy = tool("measure", "--device", pty.path, "--count", "1")
        expect_failure(busy, -105)
        with open("/proc/self/comm") as f:
            me = f.read().strip()
        check(f"port busy: held by process {os.getpid()} ({me})" in busy.stderr,
              "a busy port names the holding process", shown(busy))
        fcntl.flock(pty.slave, fcntl.LOCK_UN)
    finally:
        pty.close()


# --- the trace -------------------------------------------------------------------------------

TRACE_LINE = re.compile(r"^ *(\d+\.\d{3}) (>>|<<|--) ((?:[0-9A-F]{2} ?)+)  (.*)$")


def trace_chunks(stderr):
    """The trace as (direction, hex, text), consecutive chunks of one direction joined, since
    the meter's bytes may arrive in more than one read."""
    chunks = []
    times = []
    for line in stderr.splitlines():
        m = TRACE_LINE.match(line)
        if not m:
            continue
        times.append(float(m.group(1)))
        if chunks and chunks[-1][0] == m.group(2):
            chunks[-1] = (m.group(2), chunks[-1][1] + " " + m.group(3).strip(),
                          chunks[-1][2] + m.group(4))
        else:
            chunks.append((m.group(2), m.group(3).strip(), m.group(4)))
    check(times and times == sorted(times), "trace times count up from the start", stderr)
    return chunks


def hexes(data):
    return " ".join(f"{b:02X}" for b in data)


def scripted_query(pty, block_check_on):
    """The meter's side of one query: ACK (with two stray bytes behind it), then an answer block
    whose check character is bad at first, the good block after the host's NAK, and EOT."""
    pty.read_frame()
    if block_check_on:
        pty.read(1)
    os.write(pty.master, b"\x06ZZ")
    pty.read(8)
    text = b"AB\r\n\x03"
    good = block_check(text)
    if block_check_on:
        os.write(pty.master, b"\x02" + text + bytes([good ^ 0x01]))
        check(pty.read(1) == b"\x15", "the host asks again after a bad check character")
        os.write(pty.master, b"\x02" + text + bytes([good]))
    else:
        os.write(pty.master, b"\x02" + text)
    check(pty.read(1) == b"\x06", "the host acknowledges the good block")
    os.write(pty.master, b"\x04")
    return good


def run_traced_query(block_check_on):
    pty = Pty()
    try:
        extra = [] if block_check_on else ["--no-block-check"]
        process = subprocess.Popen([ARGS.tool, "scpi", "--device", pty.path, "--trace",
                                    "--timeout", "5", *extra, "*IDN?"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            good = scripted_query(pty, block_check_on)
            out, err = process.communicate(timeout=RUN_TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        return subprocess.CompletedProcess(process.args, process.returncode, out, err), good
    finally:
        pty.close()


def case_trace():
    result, good = run_traced_query(True)
    check(result.returncode == 0 and result.stdout == "AB\n", "the query's answer",
          shown(result))
    frame = b"\x04" + b"0000sr\x02*IDN?\n\x03"
    block = b"\x02AB\r\n\x03"
    bad_mark = f"[check {good ^ 1:02X} bad, expected {good:02X}]"
    good_mark = f"[check {good:02X} good]"
    expected = [
        (">>", hexes(frame + b"\xDF"), "<EOT>0000sr<STX>*IDN?<LF><ETX>[check DF good]"),
        ("<<", "06 5A 5A", "<ACK>ZZ"),
        ("--", "5A 5A", "ZZ"),  # left in the input buffer, discarded before the poll
        (">>", hexes(b"\x040000po\x05"), "<EOT>0000po<ENQ>"),
        ("<<", hexes(block + bytes([good ^ 1])), "<STX>AB<CR><LF><ETX>" + bad_mark),
        (">>", "15", "<NAK>"),
        ("<<", hexes(block + bytes([good])), "<STX>AB<CR><LF><ETX>" + good_mark),
        (">>", "06", "<ACK>"),
        ("<<", "04", "<EOT>"),
    ]
    check(trace_chunks(result.stderr) == expected, "the trace of one query", result.stderr,
          "\n".join(map(str, expected)))

    result, _ = run_traced_query(False)
    check(result.returncode == 0 and result.stdout == "AB\n", "answer without block check",
          shown(result))
    chunks = trace_chunks(result.stderr)
    check("[check" not in result.stderr, "no check characters without the block check",
          result.stderr)
    check(chunks[0] == (">>", hexes(frame), "<EOT>0000sr<STX>*IDN?<LF><ETX>"), "text frame",
          chunks)
    check(chunks[4] == ("<<", hexes(block), "<STX>AB<CR><LF><ETX>"), "answer block", chunks)


# --- the simulator subcommand ----------------------------------------------------------------

def case_sim():
    with Simulator("-r", "2500", program=[ARGS.tool, "sim"]) as sim:
        idn = tool("scpi", "--device", sim.link, "*IDN?")
        check(idn.returncode == 0 and "SIMULATED" in idn.stdout, "tavrin sim answers",
              shown(idn))
        value = tool("measure", "--device", sim.link, "--count", "1")
        check(re.search(rf"^{LOCAL_TIME}  2.5 kOHM  \[simulated\]$", value.stdout, re.M),
              "the resistance given to tavrin sim, marked as the simulated meter's", shown(value))
    check(sim.stderr.startswith("tavrin sim: meter 0:0 on ")
          and "tavrin-sim" not in sim.stderr, "tavrin sim's messages name it", sim.stderr)


def noisy_run(*seed):
    """The readings and the seed of a noisy run of the tool's own simulated meter."""
    result = tool("measure", "--simulate", "--noise", "0.01", *seed, "--count", "3",
                  "--interval", "0", "--csv", "-")
    meter = re.search(r"^# meter: the simulated meter on \S+ \(noise 0.01, seed (\d+)\)$",
                      result.stdout, re.M)
    check(result.returncode == 0 and meter, "a noisy run's log names its seed", shown(result))
    return re.findall(r"^[^#].*,(\d[\d.]*),mOHM,0,simulated,$", result.stdout, re.M), meter[1]


def sim_run(*seed):
    """The readings and the seed of a noisy tavrin-sim."""
    with Simulator("--noise", "0.01", *seed) as sim:
        result = tool("measure", "--device", sim.link, "--count", "3", "--interval", "0")
    check(result.returncode == 0, "tavrin-sim --noise serves readings", shown(result))
    named = re.match(r"tavrin-sim: meter 0:0 on .*; seed (\d+); Ctrl-C ends$",
                     sim.stderr.splitlines()[0])
    check(named, "tavrin-sim's first line names its seed", sim.stderr)
    return re.findall(r"  (\S+) mOHM  \[simulated\]$", result.stdout, re.M), named[1]


def case_seed():
    """--noise scatters differently each run and names the seed it used; --seed repeats a run."""
    for run in (noisy_run, sim_run):
        (first, first_seed), (second, second_seed) = run(), run()
        check(len(first) == 3 and first != second and first_seed != second_seed,
              f"{run.__name__}: two runs without --seed differ", first, second)
        (again, again_seed), (repeated, _) = run("--seed", "5"), run("--seed", "5")
        check(again == repeated and len(again) == 3, f"{run.__name__}: --seed 5 repeats its run",
              again, repeated)
        check(again_seed == "5", f"{run.__name__}: the seed given is the one named", again_seed)


# --- ports -----------------------------------------------------------------------------------

def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text + "\n")


def make_usb_tree(root):
    """A machine with an FTDI adapter (by-id name, latency timer 16 ms) and some ttyS."""
    sys_root, dev_root = os.path.join(root, "sys"), os.path.join(root, "dev")
    tty_class = os.path.join(sys_root, "class", "tty")
    write(os.path.join(tty_class, "ttyS0", "type"), "4")   # a 16550A
    write(os.path.join(tty_class, "ttyS1", "type"), "0")   # registered, no UART
    write(os.path.join(tty_class, "ttyS10", "type"), "4")
    usb = os.path.join(sys_root, "devices", "pci0", "usb1", "1-2")
    for name, value in (("idVendor", "0403"), ("idProduct", "6001"),
                        ("manufacturer", "FTDI"), ("product", "FT232R USB UART"),
                        ("serial", "A9XK3QZ1")):
        write(os.path.join(usb, name), value)
    port_dir = os.path.join(usb, "1-2:1.0", "ttyUSB0")
    write(os.path.join(port_dir, "latency_timer"), "16")
    drivers = os.path.join(sys_root, "bus", "usb-serial", "drivers", "ftdi_sio")
    os.makedirs(drivers)
    os.symlink(drivers, os.path.join(port_dir, "driver"))
    os.makedirs(os.path.join(sys_root, "bus", "usb-serial", "devices"))
    os.symlink(port_dir, os.path.join(sys_root, "bus", "usb-serial", "devices", "ttyUSB0"))
    os.makedirs(os.path.join(tty_class, "ttyUSB0"))
    os.symlink(port_dir, os.path.join(tty_class, "ttyUSB0", "device"))
    os.makedirs(os.path.join(tty_class, "tty5"))  # not a serial device
    for name in ("ttyS0", "ttyS1", "ttyUSB0", "tty5"):
        write(os.path.join(dev_root, name), "")
    by_id = os.path.join(dev_root, "serial", "by-id")
    os.makedirs(by_id)
    os.symlink("../../ttyUSB0", os.path.join(by_id, "usb-FTDI_FT232R_A9XK3QZ1-if00-port0"))
    return sys_root, dev_root


def make_uart_tree(root):
    """A machine with one plain UART on the platform bus, no USB, no by-id folder."""
    sys_root, dev_root = os.path.join(root, "sys"), os.path.join(root, "dev")
    platform = os.path.join(sys_root, "devices", "platform", "serial8250")
    tty_dir = os.path.join(platform, "tty", "ttyS0")
    write(os.path.join(tty_dir, "type"), "4")
    driver = os.path.join(sys_root, "bus", "platform", "drivers", "serial8250")
    os.makedirs(driver)
    os.symlink(driver, os.path.join(platform, "driver"))
    os.symlink(platform, os.path.join(tty_dir, "device"))
    os.makedirs(os.path.join(sys_root, "class", "tty"))
    os.symlink(tty_dir, os.path.join(sys_root, "class", "tty", "ttyS0"))
    write(os.path.join(dev_root, "ttyS0"), "")
    return sys_root, dev_root


def case_ports():
    with tempfile.TemporaryDirectory() as root:
        sys_root, dev_root = make_usb_tree(root)
        env = dict(os.environ, TAVRIN_COM3="/dev/ttyUSB7")
        env.pop("TAVRIN_COM1", None)
        result = tool("ports", "--sys-root", sys_root, "--dev-root", dev_root, env=env)
        check(result.returncode == 0, "ports succeeds", shown(result))
        lines = [line.split() for line in result.stdout.splitlines()]
        devices = [line[0] for line in lines if line and line[0].startswith(dev_root + "/tty")]
        check(devices == [f"{dev_root}/ttyS0", f"{dev_root}/ttyS10", f"{dev_root}/ttyUSB0"],
              "real UARTs and USB adapters, in numeric order", result.stdout)
        check(re.search(r"/ttyS0 +UART 16550A$", result.stdout, re.M), "UART type",
              result.stdout)
        check(re.search(r"/ttyS10 +UART 16550A \(no device node\)$", result.stdout, re.M),
              "a UART without device node", result.stdout)
        by_id = os.path.join(dev_root, "serial", "by-id")
        latency = os.path.join(sys_root, "bus", "usb-serial", "devices", "ttyUSB0",
                               "latency_timer")
        usb_block = (
            f"  {dev_root}/ttyUSB0 USB 0403:6001, FTDI, FT232R USB UART, serial A9XK3QZ1\n"
            f"  {'':14} {by_id}/usb-FTDI_FT232R_A9XK3QZ1-if00-port0\n"
            f"  {'':14} driver ftdi_sio, latency timer 16 ms\n"
            f"  {'':14} warning: the adapter holds received bytes up to 16 ms, and every "
            f"exchange waits for it; lower it with:\n"
            f"  {'':14}   echo 1 | sudo tee {latency}\n")
        check(usb_block in result.stdout,
              "USB ids, maker, product, serial, by-id name, driver, latency and its remedy",
              result.stdout, usb_block)
        check(re.search(r"^  port 1 +/dev/ttyS0 +default", result.stdout, re.M),
              "port 1's default", result.stdout)
        check(re.search(r"^  port 3 +/dev/ttyUSB7 +TAVRIN_COM3 +missing$", result.stdout, re.M),
              "TAVRIN_COM3 names port 3", result.stdout)

    with tempfile.TemporaryDirectory() as root:
        sys_root, dev_root = make_uart_tree(root)
        result = tool("ports", "--sys-root", sys_root, "--dev-root", dev_root)
        check(result.returncode == 0, "ports succeeds", shown(result))
        expected = (f"Serial devices:\n  {dev_root}/ttyS0 UART 16550A\n"
                    f"  {'':14} driver serial8250\nPorts of the driver")
        check(result.stdout.startswith(expected) and "warning" not in result.stdout,
              "a plain UART: its type and driver, no latency timer", result.stdout, expected)


# --- the manual's C example (docs/c-api.md) -------------------------------------------------

def c_api_blocks(heading):
    """The fenced blocks of a section of docs/c-api.md, by language."""
    with open(os.path.join(ARGS.source, "docs", "c-api.md")) as f:
        text = f.read()
    start = text.find("\n## " + heading + "\n")
    check(start >= 0, f"docs/c-api.md has no section {heading}")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)]
    blocks = {}
    for lang, body in re.findall(r"\n```(\w+)\n(.*?)\n```", section, re.S):
        blocks.setdefault(lang, []).append(body + "\n")
    return blocks


def case_readme_c():
    pkg_config = shutil.which("pkg-config")
    if not pkg_config:
        print("pkg-config is missing (Debian package pkgconf)")
        return SKIP
    blocks = c_api_blocks("Using the library from C")
    check(len(blocks.get("c", [])) == 1 and len(blocks.get("cmake", [])) == 1,
          "the section holds one C program and one CMakeLists.txt", blocks)
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "prefix")
        install = subprocess.run([ARGS.cmake, "--install", ARGS.build, "--prefix", prefix],
                                 capture_output=True, text=True, timeout=120)
        check(install.returncode == 0, "cmake --install", shown(install))
        soname = os.path.join(prefix, "lib", "libtavrin.so.1")
        check(os.path.exists(soname) and os.path.islink(os.path.join(prefix, "lib",
                                                                     "libtavrin.so")),
              "the library with its SONAME and the link for the linker", os.listdir(prefix))
        for name in ("tavrin", "tavrin-sim"):
            check(os.access(os.path.join(prefix, "bin", name), os.X_OK), f"bin/{name}")
        source = os.path.join(tmp, "measure.c")
        with open(source, "w") as f:
            f.write(blocks["c"][0])

        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
        flags = subprocess.run([pkg_config, "--cflags", "--libs", "tavrin"], env=env,
                               capture_output=True, text=True, check=True).stdout.split()
        program = os.path.join(tmp, "measure-pc")
        cc = subprocess.run([ARGS.cc, "-Wall", "-Wextra", "-Werror", source, *flags, "-o",
                             program], capture_output=True, text=True, timeout=120)
        check(cc.returncode == 0, "the C example compiles with pkg-config", shown(cc))

        project = os.path.join(tmp, "project")
        os.makedirs(project)
        shutil.copy(source, project)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write(blocks["cmake"][0])
        build = os.path.join(tmp, "project-build")
        for command in ([ARGS.cmake, "-S", project, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}",
                         f"-DCMAKE_C_COMPILER={ARGS.cc}"], [ARGS.cmake, "--build", build]):
            step = subprocess.run(command, capture_output=True, text=True, timeout=300)
            check(step.returncode == 0, "the C example builds with find_package", shown(step))

        # The section's own run: the simulator's options and what the program prints.
        run_line = [line for sh in blocks.get("sh", []) for line in sh.splitlines()
                    if line.startswith("tavrin-sim ")]
        printed = re.findall(r"# prints: (.*)$", "".join(blocks.get("sh", [])), re.M)
        check(len(run_line) == 1 and len(printed) == 1,
              "the section shows one simulator command and what the program prints", blocks)
        # And what it prints where no meter is: the status by its name.
        refused = re.findall(r"^TAVRIN_COM1=\S+ \./measure +# prints on stderr: (.*)$",
                             "".join(blocks.get("sh", [])), re.M)
        check(len(refused) == 1, "the section shows what the program prints without a meter",
              blocks)
        sim_args = shlex.split(run_line[0].split("&")[0])[1:]
        if "--link" in sim_args:
            del sim_args[sim_args.index("--link"):sim_args.index("--link") + 2]
        run_env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(prefix, "lib"))
        with Simulator(*sim_args, program=[os.path.join(prefix, "bin", "tavrin-sim")]) as sim:
            run_env["TAVRIN_COM1"] = sim.link
            for binary in (program, os.path.join(build, "measure")):
                run = subprocess.run([binary], env=run_env, capture_output=True, text=True,
                                     timeout=RUN_TIMEOUT)
                check(run.returncode == 0 and run.stdout == printed[0] + "\n",
                      f"{binary} measures the simulated meter", shown(run))
                ldd = subprocess.run(["ldd", binary], env=run_env, capture_output=True,
                                     text=True)
                check(soname in ldd.stdout, "it runs against the installed library",
                      ldd.stdout)
                absent = subprocess.run([binary], env=dict(run_env, TAVRIN_COM1=os.path.join(
                    tmp, "no-meter")), capture_output=True, text=True, timeout=RUN_TIMEOUT)
                check(absent.returncode == 1 and absent.stderr == refused[0] + "\n",
                      f"{binary} names the status where no meter is", shown(absent))
    return 0


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--tool", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cc", default="cc")
    ARGS = parser.parse_args()
    try:
        status = CASES[ARGS.case]() or 0
    except Failure as failure:
        print(f"FAILED {ARGS.case}: {failure}", file=sys.stderr)
        return 1
    print(f"{ARGS.case}: {'skipped' if status == SKIP else 'passed'}")
    return status


if __name__ == "__main__":
    sys.exit(main())
