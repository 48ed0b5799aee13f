#!/usr/bin/env python3
"""A fleet of simulated stations publishing to a real mosquitto broker, and the collector.

Usage: fleet_test.py CASE --tool PATH --sim PATH --mosquitto PATH --mosquitto-pub PATH --mosquitto-sub PATH
       --mosquitto-passwd PATH --openssl PATH
Each CASE is one ctest test; the process exits 0 when it passes. Every broker is started here, on
a free port of 127.0.0.1, as the current user, with its files in a temporary folder.
"""
import argparse
import getpass
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

ARGS = None
RUN_TIMEOUT = 90
PREFIX = "plant/line3"



# Every process a case starts, so that a failing case leaves none running.
_started = []


def spawn(*args, **kwargs):
    process = subprocess.Popen(*args, **kwargs)
    _started.append(process)
    return process


def stop_every_process():
    for process in _started:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)

class Failure(Exception):
    pass


def check(condition, message, *context):
    if not condition:
        raise Failure(message + "".join("\n--- " + str(c) for c in context))


def shown(result):
    return f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise Failure(f"timed out waiting for {what}")


class Broker:
    """mosquitto on a free port; it keeps sessions across a restart (persistence), as a plant's
    broker must for a collector's readings to wait for it."""

    def __init__(self, tmp, extra=""):
        self.port = free_port()
        self.dir = tmp
        self.conf = os.path.join(tmp, "mosquitto.conf")
        self.log = os.path.join(tmp, "mosquitto.log")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\n"
                    f"persistence true\npersistence_location {tmp}/\n"
                    f"user {getpass.getuser()}\n" + (extra or "allow_anonymous true\n"))
        self.process = None

    def url(self):
        return f"mqtt://127.0.0.1:{self.port}/{PREFIX}"

    def start(self):
        log = open(self.log, "a")
        self.process = spawn([ARGS.mosquitto, "-c", self.conf], stdout=log,
                                        stderr=subprocess.STDOUT)
        log.close()

        def listening():
            check(self.process.poll() is None, "mosquitto ended", open(self.log).read())
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        wait_for(listening, "mosquitto to listen")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=20)
        self.process = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


class Collector:
    """tavrin collect in the background until stop()."""

    def __init__(self, broker, *options, url=None):
        self.process = spawn([ARGS.tool, "collect", url or broker.url(), *options],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.err = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_for(lambda: any("collecting" in line for line in self.err) or
                 self.process.poll() is not None, "the collector to subscribe")
        check(self.process.poll() is None, "the collector ended", "".join(self.err))
        time.sleep(0.2)  # the subscription reaches the broker

    def _read(self):
        for line in self.process.stderr:
            self.err.append(line)

    def stderr(self):
        return "".join(self.err)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        out = self.process.stdout.read()
        rc = self.process.wait(timeout=30)
        self.reader.join(timeout=5)
        return subprocess.CompletedProcess(self.process.args, rc, out, self.stderr())


def station(broker, name, count, *options, interval="0.05", device=None):
    meter = ["--device", device] if device else ["--simulate"]
    return spawn([ARGS.tool, "measure", *meter, "--count", str(count),
                             "--interval", interval, "--publish", broker.url(),
                             "--station", name, *options],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finished(process):
    out, err = process.communicate(timeout=RUN_TIMEOUT)
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


def db_rows(path, sql, *params):
    with sqlite3.connect(path) as db:
        return db.execute(sql, params).fetchall()


def stored(path):
    try:
        return db_rows(path, "SELECT COUNT(*) FROM readings")[0][0]
    except sqlite3.Error:
        return 0


def sequences(path):
    rows = db_rows(path, "SELECT station, seq FROM readings ORDER BY station, seq")
    per_station = {}
    for name, seq in rows:
        per_station.setdefault(name, []).append(seq)
    return per_station


def retained(broker, pattern, count):
    """The retained messages on a pattern, as mosquitto_sub sees them."""
    result = subprocess.run([ARGS.mosquitto_sub, "-h", "127.0.0.1", "-p", str(broker.port),
                             "-t", pattern, "-v", "-C", str(count), "-W", "5"],
                            capture_output=True, text=True, timeout=30)
    return dict(line.split(" ", 1) for line in result.stdout.splitlines())


def case_three_stations():
    """Three stations at once into one collector: every reading stored once, the runs and the
    stations' status retained, the summary per station and meter."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        db = os.path.join(tmp, "readings.sqlite")
        collector = Collector(broker, "--db", db)
        watcher = spawn([ARGS.mosquitto_sub, "-h", "127.0.0.1", "-p",
                                    str(broker.port), "-t", f"{PREFIX}/st-a/+/reading", "-v",
                                    "-C", "1", "-W", "30"],
                                   stdout=subprocess.PIPE, text=True)
        time.sleep(0.2)
        # st-c's meter sees an open circuit: every reading an overrange, a FAIL against limits.
        link = os.path.join(tmp, "open-meter")
        sim = spawn([ARGS.sim, "--link", link, "-r", "open"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(link), "the simulator's link")
        runs = [station(broker, "st-a", 40),
                station(broker, "st-b", 40, "--noise", "0.002", "--limits", "12.3m:12.4m"),
                station(broker, "st-c", 40, "--limits", ":10m", device=link)]
        results = [finished(p) for p in runs]
        sim.terminate()
        sim.wait(timeout=20)
        b_fails = "FAIL 0" not in results[1].stdout  # its noise may take a reading out
        for result, status in zip(results, (0, 3 if b_fails else 0, 3)):
            check(result.returncode == status, f"a station must exit {status}", shown(result))
            check("published: 40 of 40 readings to " in result.stdout,
                  "the summary says what was published", shown(result))
        wait_for(lambda: stored(db) >= 120, "120 readings in the database")
        result = collector.stop()
        check(result.returncode == 0, "the collector ends cleanly on SIGINT", shown(result))
        check("collected 120 readings" in result.stderr, "the collector counts", shown(result))

        topic, message = watcher.communicate(timeout=30)[0].strip().split(" ", 1)
        print("a message as published:", topic, message)
        reading = json.loads(message)
        check(topic == f"{PREFIX}/st-a/simulated/reading", "the reading's topic", topic)
        check(reading["station"] == "st-a" and reading["meter"] == "simulated" and
              reading["seq"] == 1 and reading["status"] == 0 and
              reading["status_name"] == "TAVRIN_OK" and reading["unit"] == "mOHM" and
              reading["source"] == "simulated" and reading["verdict"] is None and
              reading["time"].endswith("Z") and len(reading["run"]) == 32,
              "the reading's message holds its facts", message)

        per_station = sequences(db)
        check(sorted(per_station) == ["st-a", "st-b", "st-c"], "three stations", per_station)
        for name, seqs in per_station.items():
            check(seqs == list(range(1, 41)), f"{name}: every sequence number once", seqs)
        verdicts = db_rows(db, "SELECT station, verdict, status, COUNT(*) FROM readings "
                               "GROUP BY station, verdict, status ORDER BY station, verdict")
        check(verdicts[0] == ("st-a", None, 0, 40) and verdicts[-1] == ("st-c", "FAIL", 303, 40)
              and sum(n for name, _, _, n in verdicts if name == "st-b") == 40,
              "the verdicts and codes as published", verdicts)
        ends = db_rows(db, "SELECT station, meter, ended, readings, source FROM runs "
                           "ORDER BY station")
        check(ends == [("st-a", "simulated", "complete", 40, "simulated"),
                       ("st-b", "simulated", "complete", 40, "simulated"),
                       ("st-c", "open-meter", "complete", 40, "simulated")],
              "each run's end as retained", ends)
        status = retained(broker, f"{PREFIX}/+/status", 3)
        check(status == {f"{PREFIX}/st-{s}/status": "offline" for s in "abc"},
              "each station says it is offline at its end", status)

        summary = subprocess.run([ARGS.tool, "collect", "--db", db, "--summary"],
                                 capture_output=True, text=True, timeout=RUN_TIMEOUT)
        print(summary.stdout)
        lines = summary.stdout.splitlines()
        check(summary.returncode == 0 and len(lines) == 4, "a heading and three rows",
              shown(summary))
        check(lines[0].split() == ["station", "meter", "readings", "failed", "by", "code",
                                   "limit", "FAIL", "last", "value", "last", "seen"],
              "the summary's heading", summary.stdout)
        limit_fails = db_rows(db, "SELECT COUNT(*) FROM readings WHERE station = 'st-b' "
                                  "AND verdict = 'FAIL'")[0][0]
        rows = [["st-a", "simulated", "40", "0", "-", "0"],
                ["st-b", "simulated", "40", "0", "-", str(limit_fails)],
                ["st-c", "open-meter", "40", "40", "303:", "40", "40", "-"]]
        for line, row in zip(lines[1:], rows):
            words = line.split()
            check(words[:len(row)] == row and words[-1].endswith("Z"),
                  f"{row[0]}'s summary row", summary.stdout)
        for line in lines[1:3]:
            check(line.split()[-2] == "mOHM", "the last value of a good reading", line)


def case_broker_restart():
    """The broker stops for five seconds mid-run and comes back on the same port: every
    station's sequence is whole in the database and in the merged CSV, and its own log is
    complete."""
    count = 120
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        db = os.path.join(tmp, "readings.sqlite")
        merged = os.path.join(tmp, "merged.csv")
        into_db = Collector(broker, "--db", db)
        into_csv = Collector(broker, "--csv", merged)
        logs = {name: os.path.join(tmp, f"{name}.csv") for name in ("st-a", "st-b")}
        runs = [station(broker, name, count, "--csv", log, interval="0.1")
                for name, log in logs.items()]
        time.sleep(2.5)
        broker.stop()
        time.sleep(5)
        broker.start()
        results = [finished(p) for p in runs]
        for result in results:
            check(result.returncode == 0, "a station that lost the broker still ends well",
                  shown(result))
            check("lost the broker" in result.stderr and "is back: sending" in result.stderr,
                  "the station says it lost the broker and sent the buffered ones again",
                  shown(result))
            check(f"published: {count} of {count} readings" in result.stdout,
                  "every reading reached the broker", shown(result))
        wait_for(lambda: stored(db) >= 2 * count, "every reading in the database")
        time.sleep(0.5)
        for collector in (into_db, into_csv):
            result = collector.stop()
            check(result.returncode == 0 and "lost the broker" in result.stderr and
                  "the broker is back" in result.stderr,
                  "the collector reconnects and subscribes again by itself", shown(result))

        per_station = sequences(db)
        for name in logs:
            seqs = per_station.get(name, [])
            gaps = sorted(set(range(1, count + 1)) - set(seqs))
            print(f"{name}: {len(seqs)} readings in the database, sequence {seqs[0]}..{seqs[-1]}, "
                  f"missing {gaps or 'none'}")
            check(seqs == list(range(1, count + 1)), f"{name}: no gap and no duplicate", seqs)
        with open(merged) as f:
            rows = [line.split(",") for line in f if not line.startswith("#")][1:]
        keys = sorted((row[0], int(row[5])) for row in rows)
        check(keys == sorted((name, seq) for name in logs for seq in range(1, count + 1)),
              "the merged CSV holds every reading once", len(keys))
        for name, log in logs.items():
            with open(log) as f:
                lines = [line for line in f if not line.startswith("#")]
            check(len(lines) == count + 1, f"{name}'s own CSV log is complete", len(lines))


def case_buffer_bound():
    """A buffer smaller than the outage: the oldest readings go, with a warning, the count in
    the summary and exit status 1; the CSV log keeps them all."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        log = os.path.join(tmp, "st.csv")
        run = station(broker, "st-a", 30, "--csv", log, "--publish-buffer", "5",
                      interval="0.05")

        def rows():
            try:
                with open(log) as f:
                    return sum(1 for line in f if line[:1].isdigit())
            except OSError:
                return 0
        wait_for(lambda: rows() >= 1, "the first reading")
        broker.stop()
        wait_for(lambda: rows() >= 30, "the last reading")
        broker.start()
        result = finished(run)
        check(result.returncode == 1, "readings that never reached the broker fail the run",
              shown(result))
        check("the buffer for the broker is full (5 readings): dropping the oldest" in
              result.stderr, "a warning when the oldest goes", shown(result))
        published = [line for line in result.stdout.splitlines() if "published:" in line]
        dropped = [line for line in result.stdout.splitlines() if line.startswith("dropped:")]
        check(published and "(buffer 5 readings)" in published[0] and dropped,
              "the summary names the bound and the dropped readings", shown(result))
        delivered = int(published[0].split()[1])
        lost = int(dropped[0].split()[1])
        check(delivered + lost == 30 and lost > 0, "every reading delivered or counted as dropped",
              shown(result))
        check(rows() == 30, "the CSV keeps them all", rows())


def case_broker_gone_at_end():
    """The broker is gone when the readings are done: the run waits for it, says so, and a
    signal ends the wait; the summary counts what was not delivered."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        run = station(broker, "st-a", 10, interval="0.05")
        wait_for(lambda: broker.process is not None, "the broker")
        time.sleep(0.2)
        broker.stop()
        err = []
        reader = threading.Thread(target=lambda: err.extend(run.stderr), daemon=True)
        reader.start()
        wait_for(lambda: any("sending the last" in line for line in err), "the wait to be told")
        run.send_signal(signal.SIGINT)
        out = run.stdout.read()
        rc = run.wait(timeout=30)
        reader.join(timeout=5)
        result = subprocess.CompletedProcess(run.args, rc, out, "".join(err))
        check(rc == 130, "a signal during the wait is an interrupted run", shown(result))
        check("readings to the broker (up to 30 s)" in result.stderr, "the wait says what it is",
              shown(result))
        lines = {line.split(":")[0]: line for line in out.splitlines() if ":" in line}
        check("not delivered" in lines and "published" in lines, "the summary counts both",
              shown(result))
        delivered = int(lines["published"].split()[1])
        missing = int(lines["not delivered"].split()[2])
        check(delivered + missing == 10 and missing > 0, "every reading counted once",
              shown(result))


def case_arguments():
    """What --publish and collect refuse before they reach any broker (exit 2 with the usage;
    1 for a database that is not there)."""
    with tempfile.TemporaryDirectory() as tmp:
        url = f"mqtt://127.0.0.1:1/{PREFIX}"
        cases = [  # (arguments, exit status, message)
            (["measure", "--simulate", "--station", "st"], 2, "--station needs --publish"),
            (["measure", "--simulate", "--publish-buffer", "5"], 2,
             "--publish-buffer needs --publish"),
            (["measure", "--simulate", "--publish", url, "--station", "a/b"], 2,
             "--station a/b: may not hold '/', '+' or '#'"),
            (["measure", "--simulate", "--publish", url, "--meter-name", "m#"], 2,
             "--meter-name m#: may not hold"),
            (["measure", "--simulate", "--publish", "mqtt://host"], 2, "names no topic prefix"),
            (["measure", "--simulate", "--publish", url, "--publish-buffer", "0"], 2,
             "--publish-buffer"),
            (["collect"], 2, "give the broker's URL (or --db FILE --summary)"),
            (["collect", url], 2, "give exactly one of --db FILE and --csv FILE"),
            (["collect", url, "--db", "a", "--csv", "b"], 2, "exactly one of --db"),
            (["collect", url, "--csv", "b", "--summary"], 2, "--summary reads the database"),
            (["collect", url, "--db", "a", "--append"], 2, "--append needs --csv FILE"),
            (["collect", "--db", os.path.join(tmp, "none.sqlite"), "--summary"], 1,
             "there is no database"),
        ]
        for args, status, message in cases:
            result = subprocess.run([ARGS.tool, *args], capture_output=True, text=True,
                                    timeout=RUN_TIMEOUT, cwd=tmp)
            check(result.returncode == status and message in result.stderr,
                  f"{args}: exit {status} and {message!r}", shown(result))
        check(os.listdir(tmp) == [], "nothing made", os.listdir(tmp))


def passwords(tmp, user, password):
    path = os.path.join(tmp, "passwords")
    subprocess.run([ARGS.mosquitto_passwd, "-c", "-b", path, user, password], check=True,
                   capture_output=True)
    return f"allow_anonymous false\npassword_file {path}\n"


def case_refusals():
    """A broker that cannot be found or refuses the user: the run refuses before it touches
    the meter (no reading, no CSV file), exit 1 and a sentence; the right password works."""
    with tempfile.TemporaryDirectory() as tmp:
        broker = Broker(tmp, passwords(tmp, "station", "right horse"))
        secret = os.path.join(tmp, "secret")
        with open(secret, "w") as f:
            f.write("right horse\n")
        closed = f"mqtt://127.0.0.1:{free_port()}/{PREFIX}"
        wrong_env = {**os.environ, "TAVRIN_MQTT_PASSWORD": "wrong"}
        cases = [  # (what, url, options, environment, exit status, message)
            ("a host name that does not resolve", f"mqtt://no-such-host.invalid/{PREFIX}", [],
             None, 1, "cannot find the broker's host no-such-host.invalid"),
            ("a port nobody listens on", closed, [], None, 1,
             "cannot reach the broker at " + closed),
            ("no user for a broker that wants one", broker.url(), [], None, 1,
             "refused the connection: Connection Refused: not authorised."),
            ("a wrong password from the environment", broker.url(),
             ["--mqtt-user", "station"], wrong_env, 1,
             "refused the connection: Connection Refused: not authorised."),
            ("a password in the URL", f"mqtt://station:pw@127.0.0.1:{broker.port}/{PREFIX}", [],
             None, 2, "a user or password in the URL is seen by every user"),
            ("a password file without a user", broker.url(), ["--mqtt-password-file", secret],
             None, 2, "--mqtt-password-file needs --mqtt-user"),
            ("--ca-file over plain mqtt://", broker.url(), ["--ca-file", secret], None, 2,
             "--ca-file needs an mqtts:// URL"),
        ]
        with broker:
            for what, url, options, env, status, message in cases:
                log = os.path.join(tmp, "refused.csv")
                result = subprocess.run(
                    [ARGS.tool, "measure", "--simulate", "--count", "3", "--interval", "0",
                     "--csv", log, "--publish", url, *options],
                    capture_output=True, text=True, timeout=RUN_TIMEOUT, env=env)
                check(result.returncode == status and message in result.stderr,
                      f"{what}: exit {status} and the sentence {message!r}", shown(result))
                check("mOHM" not in result.stdout and not os.path.exists(log),
                      f"{what}: no reading taken, no log left", shown(result))
            collect = subprocess.run(
                [ARGS.tool, "collect", broker.url(), "--db", os.path.join(tmp, "r.sqlite"),
                 "--mqtt-user", "station"], capture_output=True, text=True,
                timeout=RUN_TIMEOUT, env=wrong_env)
            check(collect.returncode == 1 and "not authorised" in collect.stderr,
                  "the collector refuses a wrong password at its start", shown(collect))
            good = subprocess.run(
                [ARGS.tool, "measure", "--simulate", "--count", "3", "--interval", "0",
                 "--publish", broker.url(), "--mqtt-user", "station",
                 "--mqtt-password-file", secret, "--station", "st-a"],
                capture_output=True, text=True, timeout=RUN_TIMEOUT)
            check(good.returncode == 0 and "published: 3 of 3 readings" in good.stdout,
                  "the right password from a file", shown(good))


def make_certificates(tmp):
    """A CA and the broker's certificate for 127.0.0.1 signed by it, and a CA that signed
    nothing."""
    def openssl(*args):
        subprocess.run([ARGS.openssl, *args], check=True, capture_output=True, timeout=60)
    path = lambda name: os.path.join(tmp, name)  # noqa: E731
    for ca in ("ca", "other"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path(ca + ".key"),
                "-out", path(ca + ".crt"), "-days", "2", "-subj", f"/CN=tavrin test {ca}")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("server.key"),
            "-out", path("server.csr"), "-subj", "/CN=127.0.0.1")
    with open(path("ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.crt"), "-CAkey",
            path("ca.key"), "-CAcreateserial", "-out", path("server.crt"), "-days", "2",
            "-extfile", path("ext"))
    return (f"allow_anonymous true\ncafile {path('ca.crt')}\ncertfile {path('server.crt')}\n"
            f"keyfile {path('server.key')}\n")


def case_tls():
    """mqtts:// with --ca-file: the broker's certificate checked against the CA given; another
    CA or an unreadable file refuses the run before it measures."""
    with tempfile.TemporaryDirectory() as tmp:
        broker = Broker(tmp, make_certificates(tmp))
        url = broker.url().replace("mqtt://", "mqtts://")
        db = os.path.join(tmp, "readings.sqlite")
        cases = [  # (CA file, exit status, what stdout or stderr must say)
            ("ca.crt", 0, "published: 3 of 3 readings to " + url),
            ("other.crt", 1, "the TLS handshake with the broker at " + url + " failed: "),
            ("missing.crt", 1, "cannot read the CA file "),
        ]
        with broker:
            collector = Collector(broker, "--db", db, "--ca-file", os.path.join(tmp, "ca.crt"),
                                  url=url)
            for ca, status, message in cases:
                result = subprocess.run(
                    [ARGS.tool, "measure", "--simulate", "--count", "3", "--interval", "0",
                     "--publish", url, "--ca-file", os.path.join(tmp, ca), "--station", "st-t"],
                    capture_output=True, text=True, timeout=RUN_TIMEOUT)
                check(result.returncode == status and message in result.stdout + result.stderr,
                      f"{ca}: exit {status} and {message!r}", shown(result))
                if status != 0:
                    check("mOHM" not in result.stdout, f"{ca}: no reading taken", shown(result))
            wait_for(lambda: stored(db) >= 3, "the readings over TLS stored")
            result = collector.stop()
            check(result.returncode == 0 and stored(db) == 3, "the collector over TLS",
                  shown(result))


def case_malformed():
    """Messages on the topics that are not readings: the collector logs each and goes on."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        db = os.path.join(tmp, "readings.sqlite")
        collector = Collector(broker, "--db", db)
        good = json.dumps({"station": "st-x", "meter": "m1", "group": 0, "address": 0,
                           "run": "r1", "seq": 1, "time": "2026-01-01T00:00:00.000Z",
                           "value": 1.5, "unit": "mOHM", "status": 0,
                           "status_name": "TAVRIN_OK", "verdict": None, "source": "meter"})
        bad = [  # (topic, payload, what the log must say)
            (f"{PREFIX}/st-x/m1/reading", "not json at all", "it is not a JSON object"),
            (f"{PREFIX}/st-x/m1/reading", '{"station": "st-x"}', '"meter" is missing'),
            (f"{PREFIX}/st-x/m1/reading", good.replace('"seq": 1', '"seq": 0'),
             '"seq" is not a whole number'),
            (f"{PREFIX}/st-x/m1/reading", good.replace('"value": 1.5', '"value": "big"'),
             '"value" is not a number'),
            (f"{PREFIX}/st-y/m1/reading", good, "its station or meter is not the topic's"),
            (f"{PREFIX}/st-x/m1/run", "{", "a member's name is not a string"),
        ]
        for topic, payload, _ in bad + [(f"{PREFIX}/st-x/m1/reading", good, None)]:
            subprocess.run([ARGS.mosquitto_pub, "-h", "127.0.0.1", "-p", str(broker.port),
                            "-q", "1", "-t", topic, "-m", payload], check=True, timeout=30)
        run = finished(station(broker, "st-a", 5))
        check(run.returncode == 0, "a station after the bad messages", shown(run))
        wait_for(lambda: stored(db) >= 6, "the good readings stored")
        result = collector.stop()
        check(result.returncode == 0, "the collector goes on after bad messages", shown(result))
        for topic, _, why in bad:
            check(f"malformed message on {topic}: {why}" in result.stderr,
                  f"the collector logs {why!r}", shown(result))
        check(f"(0 duplicates dropped, {len(bad)} malformed messages)" in result.stderr, "the collector counts the malformed ones", shown(result))
        check(stored(db) == 6, "the good readings, and only those, stored", stored(db))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--tool", required=True)
    parser.add_argument("--sim", required=True)
    for program in ("mosquitto", "mosquitto-pub", "mosquitto-sub", "mosquitto-passwd",
                    "openssl"):
        parser.add_argument("--" + program, required=True)
    ARGS = parser.parse_args()
    try:
        CASES[ARGS.case]()
    except Failure as failure:
        print(f"FAILED {ARGS.case}: {failure}", file=sys.stderr)
        return 1
    finally:
        stop_every_process()
    print(f"{ARGS.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
