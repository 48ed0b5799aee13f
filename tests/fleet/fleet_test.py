#!/usr/bin/env python3
"""A fleet of simulated stations publishing to a real mosquitto broker, and the collector.

Usage: fleet_test.py CASE --tool PATH --sim PATH --mosquitto PATH --mosquitto-pub PATH --mosquitto-sub PATH
       --mosquitto-passwd PATH --openssl PATH
Each CASE is one ctest test; the process exits 0 when it passes. Every broker is started here, on
a free port of 127.0.0.1, as the current user, with its files in a temporary folder.
"""
import argparse
import contextlib
import csv
import datetime
import decimal
import getpass
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import pg_server  # noqa: E402 (beside this file)

ARGS = None
RUN_TIMEOUT = 90
SKIP = 77  # ctest's SKIP_RETURN_CODE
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

    def __init__(self, tmp, extra="", unkind=False):
        self.port = free_port()
        self.dir = tmp
        self.conf = os.path.join(tmp, "mosquitto.conf")
        self.log = os.path.join(tmp, "mosquitto.log")
        # Unkind: it forgets every session when it restarts and holds 100 messages per client.
        keeping = ("persistence false\nmax_queued_messages 100\n" if unkind else
                   f"persistence true\npersistence_location {tmp}/\n")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\n" + keeping +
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

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=20)
        self.process = None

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

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=20)
        self.reader.join(timeout=5)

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
    # Closed at once: a connection left to the garbage collector keeps the WAL files there.
    with contextlib.closing(sqlite3.connect(path)) as db:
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
        check(lines[0].split() == ["station", "meter", "limits", "readings", "failed", "by",
                                   "code", "PASS", "FAIL", "yield", "mean", "ohm", "sd", "ohm",
                                   "Cp", "Cpk", "last", "value", "last", "seen"],
              "the summary's heading", summary.stdout)
        limit_fails = db_rows(db, "SELECT COUNT(*) FROM readings WHERE station = 'st-b' "
                                  "AND verdict = 'FAIL'")[0][0]
        limits = {station: text for station, text in
                  db_rows(db, "SELECT station, limits FROM runs WHERE limits IS NOT NULL")}
        rows = [["st-a", "simulated", "-", "40", "0", "-", "0", "0", "-"],
                ["st-b", "simulated", limits["st-b"], "40", "0", "-", str(40 - limit_fails),
                 str(limit_fails)],
                ["st-c", "open-meter", limits["st-c"], "40", "40", "303:", "40", "0", "40",
                 "0.0%", "-", "-", "-", "-", "-"]]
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
            (["measure", "--simulate", "--publish", url, "--station", "s" * 129], 2,
             "is longer than 128 bytes"),
            (["measure", "--simulate", "--publish", url, "--meter-name", "m" * 129], 2,
             "is longer than 128 bytes"),
        ]
        # Prefixes a broker would take without complaint and then lose every message of.
        for prefix, message in (("$SYS/x", "may not begin with '$'"), ("/x", "empty level"),
                                ("$share/g/x", "shared subscription")):
            broker = f"mqtt://127.0.0.1:1/{prefix}"
            cases += [(["measure", "--simulate", "--publish", broker], 2, message),
                      (["collect", broker, "--db", "a"], 2, message)]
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


READING_KEYS = ["station", "meter", "group", "address", "run", "seq", "time", "value", "unit",
                "status", "status_name", "verdict", "source"]


def publish(broker, topic, payload, retain=False):
    options = ["-r"] if retain else []
    pub = spawn([ARGS.mosquitto_pub, "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                 "-t", topic, "-m", payload, *options])
    check(pub.wait(timeout=30) == 0, f"mosquitto_pub to {topic}")


def stored_message(run, stored, through, missing, readings):
    return json.dumps({"run": run, "stored": stored, "through": through, "missing": missing,
                       "readings": readings, "time": "2026-12-30T07:46:31.168Z"})


class Watcher:
    """mosquitto_sub on a station's meter topics (its readings, run and stored messages), each
    message kept in the order it came."""

    def __init__(self, broker, station, meter="simulated"):
        self.base = f"{PREFIX}/{station}/{meter}"
        self.broker = broker
        self.messages = []
        self.changed = threading.Condition()
        self.process = spawn([ARGS.mosquitto_sub, "-h", "127.0.0.1", "-p", str(broker.port),
                              "-q", "1", "-v", "-t", self.base + "/#"],
                             stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()

        def probed():
            publish(broker, self.base + "/probe", "probe")
            return self.wait(lambda: self.of("probe"), "the probe", timeout=1, fail=False)
        wait_for(probed, "the watcher to subscribe")

    def _read(self):
        for line in self.process.stdout:
            topic, _, payload = line.rstrip("\n").partition(" ")
            with self.changed:
                self.messages.append((topic[len(self.base) + 1:], payload))
                self.changed.notify_all()

    def of(self, kind):
        with self.changed:
            return [payload for topic, payload in self.messages if topic == kind]

    def readings(self):
        return [(json.loads(payload)["seq"], payload) for payload in self.of("reading")]

    def wait(self, condition, what, timeout=30, fail=True):
        with self.changed:
            if self.changed.wait_for(condition, timeout=timeout):
                return True
        check(not fail, f"timed out waiting for {what}", self.messages)
        return False

    def ended_run(self):
        """The run message with its end, once it came."""
        self.wait(lambda: any('"ended":"' in p for p in self.of("run")), "the run's end")
        return json.loads([p for p in self.of("run") if '"ended":"' in p][-1])


class FakeCollector(threading.Thread):
    """Stands in for a collector that confirms: for each reading it sees it publishes what it
    holds on the station's stored topic, as the real one does after a commit, except for the
    seqs it is told to lack."""

    def __init__(self, watcher, lacking=()):
        super().__init__(daemon=True)
        self.watcher = watcher
        self.lacking = set(lacking)
        self.stopping = False
        self.start()

    def run(self):
        answered = 0
        while not self.stopping:
            self.watcher.wait(lambda: len(self.watcher.of("reading")) > answered or
                              self.stopping, "a reading", timeout=1, fail=False)
            readings = self.watcher.readings()
            if len(readings) == answered:
                continue
            answered = len(readings)
            run = json.loads(readings[0][1])["run"]
            held = {seq for seq, _ in readings} - self.lacking
            highest = max(held)
            missing = [[seq, seq] for seq in sorted(self.lacking) if seq < highest]
            through = missing[0][0] - 1 if missing else highest
            publish(self.watcher.broker, self.watcher.base + "/stored",
                    stored_message(run, len(held), through, missing, 0), retain=True)

    def stop(self):
        self.stopping = True
        self.join(timeout=30)


def case_stored_resend():
    """A stored message that lists missing ranges: the station publishes again exactly those
    readings it still holds (same seq, same payload), says which it no longer holds, and its last
    line says what the collector stored. A stored message of an earlier run, retained, tells it
    that a collector serves it."""
    # The second run never has every reading stored: it waits out its --confirm-timeout.
    cases = [  # (options, what the collector first lacks, sent again, last answer, lines, stderr)
        (["--confirm-timeout", "60"], (7, 1, [[2, 3], [7, 7]]), [2, 3, 7], (10, 10, []),
         ["stored by the collector: 10 of 10 readings"], []),
        (["--confirm-timeout", "10", "--publish-buffer", "4"], (0, 0, [[1, 10]]), [7, 8, 9, 10],
         (4, 0, [[1, 6]]),
         ["stored by the collector: 4 of 10 readings",
          "not held: 6 readings the collector lacks had left the station's buffer"],
         ["the buffer is full of readings the collector has not confirmed (4)",
          "the collector lacks 6 readings that have left the station's buffer"]),
    ]
    for options, (stored, through, missing), again, last, lines, warnings in cases:
        with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
            watcher = Watcher(broker, "st-r")
            publish(broker, watcher.base + "/stored",
                    stored_message("an-earlier-run", 3, 3, [], 3), retain=True)
            run = station(broker, "st-r", 10, *options)
            ended = watcher.ended_run()
            check(ended["readings"] == 10, "the run's end counts its readings", ended)
            first = dict(watcher.readings())
            check(sorted(first) == list(range(1, 11)), "every reading once", watcher.messages)
            publish(broker, watcher.base + "/stored",
                    stored_message(ended["run"], stored, through, missing, 10), retain=True)
            watcher.wait(lambda: len(watcher.of("reading")) >= 10 + len(again),
                         "the missing readings sent again")
            publish(broker, watcher.base + "/stored",
                    stored_message(ended["run"], *last, 10), retain=True)
            result = finished(run)
            time.sleep(0.5)  # anything else the station sent has reached the watcher
            sent = watcher.readings()
            resent = sent[10:]
            print(f"{options}: asked for {missing}, sent again "
                  f"{[seq for seq, _ in resent]}; {result.stdout.splitlines()[-len(lines):]}")
            check(sorted(seq for seq, _ in resent) == again, f"exactly {again} sent again",
                  resent, shown(result))
            check(all(payload == first[seq] for seq, payload in resent),
                  "each sent again as it was the first time", resent)
            check(result.returncode == 0, "the run ends well", shown(result))
            check(all(line in result.stdout for line in lines), f"the last lines say {lines}",
                  shown(result))
            check(all(w in result.stderr for w in warnings), f"the station tells {warnings}",
                  shown(result))
            check("published: 10 of 10 readings to " in result.stdout,
                  "the broker's count as before", shown(result))


def case_stored_confirmed():
    """A collector that confirms each commit: the station's last line says what it stored;
    --confirm passes when it holds every reading and exits 1 when one stays missing (the one it
    lacks sent again meanwhile)."""
    cases = [  # (the seqs the collector lacks, exit status, the last line)
        ((), 0, "stored by the collector: 10 of 10 readings"),
        ((4,), 1, "stored by the collector: 9 of 10 readings"),
    ]
    for lacking, status, line in cases:
        with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
            watcher = Watcher(broker, "st-c")
            collector = FakeCollector(watcher, lacking)
            result = finished(station(broker, "st-c", 10, "--confirm", "--confirm-timeout", "4",
                                      interval="0.1"))
            collector.stop()
            resent = [seq for seq, _ in watcher.readings()[10:]]
            print(f"the collector lacks {list(lacking) or 'nothing'}: exit {result.returncode}, "
                  f"{line!r}, sent again {resent}")
            check(result.returncode == status and line in result.stdout,
                  f"exit {status} and {line!r}", shown(result))
            check(set(resent) == set(lacking), "only what it lacks sent again", resent)
            if status:
                check("--confirm: the collector has not confirmed every reading stored" in
                      result.stderr, "the station says why it fails", shown(result))


def case_stored_late():
    """Confirmations that come late or not at all: one older than the last (from another collector
    of a share group) is left alone, and a reading sent again goes again, waiting longer each
    time, while no confirmation comes."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        watcher = Watcher(broker, "st-l")
        run = station(broker, "st-l", 10, "--confirm", "--confirm-timeout", "60")
        ended = watcher.ended_run()
        publish(broker, watcher.base + "/stored",
                stored_message(ended["run"], 9, 9, [[10, 10]], 10), retain=True)
        publish(broker, watcher.base + "/stored",
                stored_message(ended["run"], 5, 5, [[6, 10]], 10), retain=True)

        def sent_twice():
            resent = [seq for seq, _ in watcher.readings()[10:]]
            return resent.count(10) >= 2
        watcher.wait(sent_twice, "10 sent again twice with no confirmation between")
        publish(broker, watcher.base + "/stored",
                stored_message(ended["run"], 10, 10, [], 10), retain=True)
        result = finished(run)
        resent = [seq for seq, _ in watcher.readings()[10:]]
        print(f"asked for 10, then (older) for 6..10: sent again {resent}")
        check(set(resent) == {10}, "only 10 sent again, never what the older one asks",
              resent)
        check(result.returncode == 0 and "stored by the collector: 10 of 10 readings" in
              result.stdout and "left the station's buffer" not in result.stderr,
              "the older confirmation neither counts nor asks", shown(result))


def case_stored_none():
    """No collector answers: the run ends within the time it always had and says so; one that
    answered an earlier run makes the station wait for it (up to --confirm-timeout); --confirm
    makes it a failure."""
    cases = [  # (what, options, an earlier run's answer retained, exit status, stderr)
        ("no collector", [], False, 0, None),
        ("an earlier run's answer, no collector now", ["--confirm-timeout", "2"], True, 0,
         "waiting for the collector to confirm the last 5 readings stored (up to 2 s in all)"),
        ("--confirm, no collector", ["--confirm", "--confirm-timeout", "2"], False, 1,
         "--confirm: the collector has not confirmed every reading stored"),
    ]
    for what, options, earlier, status, told in cases:
        with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
            if earlier:
                publish(broker, f"{PREFIX}/st-n/simulated/stored",
                        stored_message("an-earlier-run", 3, 3, [], 3), retain=True)
            start = time.monotonic()
            result = finished(station(broker, "st-n", 5, *options))
            took = time.monotonic() - start
            last = result.stdout.splitlines()[-1]
            print(f"{what}: exit {result.returncode} after {took:.1f} s: {last}")
            check(result.returncode == status, f"{what}: exit {status}", shown(result))
            check(last.startswith("stored by the collector: no collector answered within "),
                  f"{what}: the last line says no collector answered", shown(result))
            check("published: 5 of 5 readings" in result.stdout, f"{what}: published",
                  shown(result))
            check(took < 30, f"{what}: within the end's bound of 30 s", took)
            if told:
                check(told in result.stderr, f"{what}: {told!r}", shown(result))
            else:
                check("waiting for the collector" not in result.stderr,
                      f"{what}: no wait for a collector", shown(result))


def case_third_party():
    """A subscriber of the station's readings other than the collector sees each reading once,
    as before; the station's CSV log names the run, station and meter its rows are the readings
    of, the n-th row the reading with seq n."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        watcher = Watcher(broker, "st-t")
        log = os.path.join(tmp, "st-t.csv")
        result = finished(station(broker, "st-t", 10, "--csv", log, "--noise", "0.01"))
        check(result.returncode == 0, "the station ends well", shown(result))
        time.sleep(0.5)
        readings = watcher.readings()
        check([seq for seq, _ in readings] == list(range(1, 11)), "each reading once, in order",
              watcher.messages)
        for _, payload in readings:
            check(list(json.loads(payload)) == READING_KEYS, "a reading's members as before",
                  payload)
        with open(log) as f:
            text = f.read()
        header = dict(line[2:].split(": ", 1) for line in text.splitlines()
                      if line.startswith("# ") and ": " in line and line.index(": ") < 14)
        rows = [line.split(",") for line in text.splitlines() if line[:1].isdigit()]
        names = {k: header.get(k) for k in ("run", "station", "meter name")}
        print("the log's header:", names)
        first = json.loads(readings[0][1])
        check(names == {"run": first["run"], "station": "st-t", "meter name": "simulated"},
              "the header names the run, station and meter", text)
        check(text.index("# run: ") < text.index("time,value,unit,status,source,verdict"),
              "the names come before the columns", text)
        check(len(rows) == 10, "a row per reading", text)
        for row, (seq, payload) in zip(rows, readings):
            reading = json.loads(payload)
            local = datetime.datetime.fromisoformat(row[0])
            utc = datetime.datetime.fromisoformat(reading["time"].replace("Z", "+00:00"))
            check(local == utc and float(row[1]) == reading["value"],
                  f"row {seq} is the reading with seq {seq}", row, payload)

RUN = "0123456789abcdef0123456789abcdef"


def reading_json(station="st-a", meter="m1", seq=1, run=RUN, **members):
    message = {"station": station, "meter": meter, "group": 0, "address": 0, "run": run,
               "seq": seq, "time": "2026-01-01T00:00:%02d.000Z" % (seq % 60), "value": 1.5,
               "unit": "mOHM", "status": 0, "status_name": "TAVRIN_OK", "verdict": None,
               "source": "meter"}
    message.update(members)
    return json.dumps(message)


def run_json(station="st-a", meter="m1", run=RUN, **members):
    message = {"run": run, "station": station, "meter": meter, "group": 0, "address": 0,
               "tool": "tavrin 1.8.0", "start": "2026-01-01T00:00:00.000Z",
               "where": "the meter on /dev/ttyUSB0", "line": "9600 baud", "limits": None,
               "source": "meter", "end": None, "ended": None}
    message.update(members)
    return json.dumps(message)


def collect_a_session(broker, output, messages, client_id):
    """The messages published while a collector with a session is away, so that they come in one
    batch when it is back; the collector's result once it has taken them."""
    # The session is the client id's, whatever the output: this one leaves the output alone.
    session = os.path.join(broker.dir, client_id + "-session.sqlite")
    Collector(broker, "--db", session, "--client-id", client_id).stop()
    for topic, payload, retain in messages:
        publish(broker, topic, payload, retain)
    collector = Collector(broker, *output, "--client-id", client_id)
    time.sleep(1.0)
    return collector.stop()


def left_out_lines(stderr):
    return [line for line in stderr.splitlines() if "; left out: " in line]


def check_one_line_each(result):
    """Nothing from outside broke or faked a line of the log."""
    for line in result.stderr.splitlines():
        check(line.startswith("tavrin: "), "every line of the log is the collector's",
              repr(line), shown(result))
    check("\x1b" not in result.stderr and "\x07" not in result.stderr,
          "no control character reaches the log raw", repr(result.stderr))


def case_hostile_messages():
    """Bad messages in one batch with good readings, one of them retained: each is left out,
    logged on one line with its reason and counted; the good readings are stored, and a restart
    that gets the retained one again goes on too. A row that the store itself refuses (here a
    CHECK of the database's) is left out alone."""
    long_name = "s" * 60000
    bad = [  # (topic, payload, retained, what the log says)
        (f"{PREFIX}/evil/m/run", run_json(station="", meter="m", run="evil-run"), True,
         f'malformed message on {PREFIX}/evil/m/run: "station" is empty'),
        (f"{PREFIX}/st-y/m1/run", run_json(station="st-x", run="r-y"), False,
         f"malformed message on {PREFIX}/st-y/m1/run: its station or meter is not the topic's"),
        (f"{PREFIX}/st-a/m1/reading", reading_json(seq=50, time=""), False,
         f'malformed message on {PREFIX}/st-a/m1/reading: "time" is empty'),
        (f"{PREFIX}//m1/reading", reading_json(station="", seq=51), False,
         f"malformed message on {PREFIX}//m1/reading: the topic's station level is empty"),
        (f"{PREFIX}/{long_name}/m1/reading", reading_json(station=long_name, seq=52), False,
         "the topic's station level is longer than 128 bytes"),
        (f"{PREFIX}/st-a/m1/reading", reading_json(seq=53, unit="m\u009b2J"), False,
         f'malformed message on {PREFIX}/st-a/m1/reading: "unit" holds a control character'),
        (f"{PREFIX}/st-a/m1/reading", "oops\ntavrin: collected 9999 readings\x1b[2J", False,
         "it is not a JSON object; left out: oops\\x0atavrin: collected 9999 readings\\x1b[2J"),
        (f"{PREFIX}/st-a/m1/reading", reading_json(seq=54, value=5000.0), False,
         f"malformed message on {PREFIX}/st-a/m1/reading: it cannot be stored: CHECK constraint "
         "failed"),
    ]
    good = [(f"{PREFIX}/st-a/m1/reading", reading_json(seq=seq), False, None)
            for seq in range(100, 105)]
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        db = os.path.join(tmp, "readings.sqlite")
        with sqlite3.connect(db) as con:
            con.execute("CREATE TABLE readings (run TEXT NOT NULL, seq INTEGER NOT NULL, "
                        "station TEXT NOT NULL, meter TEXT NOT NULL, \"group\" INTEGER NOT NULL, "
                        "address INTEGER NOT NULL, time TEXT NOT NULL, value REAL "
                        "CHECK (value < 1000), unit TEXT, value_ohm REAL, "
                        "status INTEGER NOT NULL, status_name TEXT, verdict TEXT, source TEXT, "
                        "PRIMARY KEY (run, seq)) WITHOUT ROWID")
            con.execute("CREATE TABLE runs (run TEXT PRIMARY KEY, station TEXT NOT NULL, "
                        "meter TEXT NOT NULL, \"group\" INTEGER, address INTEGER, tool TEXT, "
                        "start TEXT, \"where\" TEXT, line TEXT, limits TEXT, source TEXT, "
                        "\"end\" TEXT, ended TEXT, readings INTEGER)")
            con.execute("CREATE TABLE tavrin_schema (version INTEGER NOT NULL)")
            con.execute("INSERT INTO tavrin_schema (version) VALUES (2)")
        messages = [m[:3] for m in good[:2] + bad + good[2:]]
        result = collect_a_session(broker, ["--db", db], messages, "hostile")
        print(result.stderr[:3000])
        check(result.returncode == 0, "bad messages never stop the collector", shown(result))
        check(sequences(db) == {"st-a": list(range(100, 105))},
              "the good readings of the batch are stored, and only those", sequences(db))
        for topic, _, retain, why in bad:
            check(why in result.stderr, f"the log says {why[:80]!r}", shown(result)[:4000])
        check_one_line_each(result)
        malformed = len(left_out_lines(result.stderr))
        check(malformed >= len(bad), "each bad message logged", malformed)
        check(f"collected 5 readings (0 duplicates dropped, {malformed} malformed messages); "
              "left out as well: 0 conflicting readings, 0 messages of another station's run"
              in result.stderr, "the counts by reason", shown(result)[:4000])
        again = Collector(broker, "--db", db, "--client-id", "hostile")
        time.sleep(0.5)
        publish(broker, f"{PREFIX}/st-a/m1/reading", reading_json(seq=105))
        wait_for(lambda: stored(db) >= 6, "a reading after the restart")
        result = again.stop()
        check(result.returncode == 0 and bad[0][3] in result.stderr,
              "a restart gets the retained bad message again, and goes on", shown(result))


def case_run_owner():
    """A run belongs to the station and meter that sent it first: readings and a run message for
    it from another topic are refused and logged, and do not take its readings' places; the same
    reading again is a duplicate, another with its run and seq a conflict. For the database
    and the merged CSV alike; the database knows the owner after a restart too."""
    a = f"{PREFIX}/st-a/m1/reading"
    evil = f"{PREFIX}/evil/m1/reading"
    messages = ([(a, reading_json(seq=seq), False) for seq in (1, 2, 3)] +
                [(evil, reading_json(station="evil", seq=seq, value=666.0), False)
                 for seq in (4, 5, 6)] +
                [(f"{PREFIX}/evil/m1/run", run_json(station="evil"), False)] +
                [(a, reading_json(seq=seq), False) for seq in (4, 5, 6)] +
                [(a, reading_json(seq=2), False), (a, reading_json(seq=3, value=2.5), False)])
    for output in ("--db", "--csv"):
        with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
            path = os.path.join(tmp, "out" + (".sqlite" if output == "--db" else ".csv"))
            result = collect_a_session(broker, [output, path], messages, "owner" + output)
            print(result.stderr)
            check(result.returncode == 0, f"{output}: the collector goes on", shown(result))
            check("collected 6 readings (1 duplicates dropped, 0 malformed messages); left out "
                  "as well: 1 conflicting readings, 4 messages of another station's run"
                  in result.stderr, f"{output}: the counts by reason", shown(result))
            lines = left_out_lines(result.stderr)
            check(sum(f"reading on {evil}: its run belongs to st-a/m1;" in line
                      for line in lines) == 3 and
                  sum(f"run message on {PREFIX}/evil/m1/run: its run belongs to st-a/m1;" in line
                      for line in lines) == 1 and
                  sum(f"conflicting reading on {a}: run {RUN} seq 3 is stored with other "
                      "content;" in line for line in lines) == 1 and len(lines) == 5,
                  f"{output}: each message left out is logged with its reason", shown(result))
            if output == "--csv":
                with open(path, newline="") as f:
                    rows = [row for row in csv.reader(f) if not row[0].startswith("#")][1:]
                kept = [(row[0], int(row[5]), row[7]) for row in rows]
            else:
                kept = db_rows(path, "SELECT station, seq, value FROM readings ORDER BY seq")
                kept = [(name, seq, "%g" % value) for name, seq, value in kept]
                owner = db_rows(path, "SELECT station, meter FROM runs")
                check(owner == [("st-a", "m1")], "the run's owner stays", owner)
            check(kept == [("st-a", seq, "1.5") for seq in range(1, 7)],
                  f"{output}: every reading of the run is its station's", kept)
            if output == "--db":
                again = Collector(broker, output, path, "--client-id", "owner" + output)
                publish(broker, evil, reading_json(station="evil", seq=7))
                publish(broker, a, reading_json(seq=7))
                wait_for(lambda: stored(path) >= 7, "st-a's next reading")
                result = again.stop()
                check("reading on " + evil + ": its run belongs to st-a/m1;" in result.stderr
                      and "1 messages of another station's run" in result.stderr,
                      "after a restart the database still knows the run's owner", shown(result))


def case_merged_csv():
    """collect --csv: fields quoted as RFC 4180 says, a leading =, +, - or @ of a text field
    neutralised, a member with a control character refused; appended to a file whose last line
    has no end, it starts on a line of its own."""
    messages = [  # (topic, payload, what a spreadsheet reads: station, meter, value, unit, source)
        (f"{PREFIX}/st-a/m1/reading",
         reading_json(seq=1, time="2026-01-01T00:00:00Z\nst-forged,m,0,0,x,1,t,0.001,OHM,0,m,"),
         None),
        (f"{PREFIX}/a,b,c/m1/reading", reading_json(station="a,b,c", seq=2, run="r-abc"),
         ["a,b,c", "m1", "1.5", "mOHM", "meter"]),
        (f"{PREFIX}/st-a/m1/reading", reading_json(seq=3, value=-0.5, source="=cmd|calc!A1"),
         ["st-a", "m1", "-0.5", "mOHM", "'=cmd|calc!A1"]),
        (f"{PREFIX}/@st/-m/reading",
         reading_json(station="@st", meter="-m", seq=4, run="r-at", source='say "hi", +1'),
         ["'@st", "'-m", "1.5", "mOHM", 'say "hi", +1']),
        (f"{PREFIX}/\uff0bx/m1/reading",
         reading_json(station="\uff0bx", seq=5, run="r-plus", source="+OHM"),
         ["\uff0bx", "m1", "1.5", "mOHM", "'+OHM"]),
    ]
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        merged = os.path.join(tmp, "merged.csv")
        with open(merged, "w") as f:
            f.write("# an earlier file\n1,2")
        result = collect_a_session(broker, ["--csv", merged, "--append"],
                                   [(topic, payload, False) for topic, payload, _ in messages],
                                   "merged")
        print(result.stderr)
        with open(merged, newline="") as f:
            text = f.read()
        print(text)
        check(result.returncode == 0, "the collector ends well", shown(result))
        check(text.startswith("# an earlier file\n1,2\n# tavrin "),
              "appended onto a line without its end, the run starts on a new line", text)
        check(f'malformed message on {PREFIX}/st-a/m1/reading: "time" holds a control character'
              in result.stderr, "a member with a control character is refused", shown(result))
        rows = list(csv.reader(text.splitlines()[5:]))
        check(all(len(row) == 12 for row in rows), "every row has its 12 fields", rows)
        got = [[row[0], row[1], row[7], row[8], row[10]] for row in rows]
        check(got == [want for _, _, want in messages if want], "what a spreadsheet reads",
              got)
        check("st-forged" not in text, "no forged row", text)


def case_readonly_summary():
    """collect --summary opens the database read-only: a file the user may not write, in a
    folder the user may not write, is summarised and nothing is made beside it; after a
    collector that ended and after one killed (its -wal and -shm files left, read-only too)."""
    # root writes whatever the modes say: the summary runs without that power then.
    drop = ([shutil.which("setpriv") or "setpriv", "--bounding-set=-dac_override,"
             "-dac_read_search", "--"] if os.geteuid() == 0 else [])
    cases = [  # (how the collector ended, the folder's mode)
        (signal.SIGINT, 0o555), (signal.SIGINT, 0o755), (signal.SIGKILL, 0o555)]
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        for number, (ending, folder_mode) in enumerate(cases):
            what = f"after {ending.name}, in a folder of mode {folder_mode:o}"
            folder = os.path.join(tmp, f"db{number}")
            os.mkdir(folder)
            db = os.path.join(folder, "readings.sqlite")
            collector = Collector(broker, "--db", db)
            publish(broker, f"{PREFIX}/st-a/m1/reading", reading_json(seq=1))
            wait_for(lambda: stored(db) >= 1, "the reading stored")
            collector.process.send_signal(ending)
            collector.process.wait(timeout=30)
            before = sorted(os.listdir(folder))
            for name in before:
                os.chmod(os.path.join(folder, name), 0o444)
            os.chmod(folder, folder_mode)
            try:
                result = subprocess.run(drop + [ARGS.tool, "collect", "--db", db, "--summary"],
                                        capture_output=True, text=True, timeout=RUN_TIMEOUT)
                after = sorted(os.listdir(folder))
            finally:
                os.chmod(folder, 0o755)
            print(what, before, after, result.stdout, result.stderr)
            lines = result.stdout.splitlines()
            # Its one run never ended: it shows as open below the table.
            check(result.returncode == 0 and len(lines) == 5 and
                  lines[1].split()[:4] == ["st-a", "m1", "-", "1"] and
                  lines[4].endswith("open after seq 1"),
                  f"{what}: the read-only database is summarised", shown(result))
            if folder_mode == 0o555:
                check(after == before, f"{what}: nothing made beside it", before, after)


def case_two_runs():
    """Two runs of one station into one database: both runs, each with its readings."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        db = os.path.join(tmp, "readings.sqlite")
        collector = Collector(broker, "--db", db)
        for _ in range(2):
            result = finished(station(broker, "st-a", 3, interval="0"))
            check(result.returncode == 0, "a run of st-a", shown(result))
        wait_for(lambda: stored(db) >= 6, "both runs' readings")
        result = collector.stop()
        check(result.returncode == 0 and "collected 6 readings" in result.stderr,
              "the collector stores both runs", shown(result))
        runs = db_rows(db, "SELECT r.station, r.ended, r.readings, COUNT(d.seq) FROM runs AS r "
                           "JOIN readings AS d ON d.run = r.run GROUP BY r.run")
        check(runs == [("st-a", "complete", 3, 3)] * 2, "two runs of three readings", runs)


def case_collector_confirms():
    """The collector says after each commit what its database holds of each run, retained on the
    owner's .../stored: a station with --confirm ends with every reading confirmed; a run with a
    hole is told at once, and again to whoever asks when the collector starts once more."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        db = os.path.join(tmp, "readings.sqlite")
        collector = Collector(broker, "--db", db)
        result = finished(station(broker, "st-a", 20, "--confirm", interval="0.02"))
        check(result.returncode == 0 and "stored by the collector: 20 of 20 readings" in
              result.stdout, "--confirm passes with the collector's confirmation", shown(result))
        told = json.loads(retained(broker, f"{PREFIX}/st-a/simulated/stored", 1)
                          [f"{PREFIX}/st-a/simulated/stored"])
        check((told["stored"], told["through"], told["missing"], told["readings"]) ==
              (20, 20, [], 20), "the retained confirmation of the whole run", told)
        # Seqs 1, 2, 4 and 7 of an open run: the holes below the highest seq seen.
        for seq in (1, 2, 4, 7):
            publish(broker, f"{PREFIX}/st-b/m1/reading", reading_json("st-b", seq=seq))
        topic = f"{PREFIX}/st-b/m1/stored"
        wait_for(lambda: stored(db) >= 24, "the hand-made readings")
        result = collector.stop()
        # The readings may come in one batch or in several: each hole is named once either way.
        told_holes = []
        for line in result.stderr.splitlines():
            match = re.search(r"run %s of st-b/m1 lacks seq (.*): asking the station again" % RUN,
                              line)
            if match:
                told_holes += match.group(1).split(", ")
        check(sorted(told_holes) == ["3", "5..6"], "each hole logged once", shown(result))
        publish(broker, topic, "", retain=True)  # cleared: only a collector's start tells it
        collector = Collector(broker, "--db", db)
        told = json.loads(retained(broker, topic, 1).get(topic, "{}"))
        collector.stop()
        check((told.get("run"), told.get("stored"), told.get("through"), told.get("missing"),
               told.get("readings")) == (RUN, 4, 2, [[3, 3], [5, 6]], 0),
              "an open run told again when the collector starts", told)
        publish(broker, topic, "", retain=True)
        quiet = Collector(broker, "--db", db, "--no-confirm", "--client-id", "quiet")
        result = finished(station(broker, "st-q", 5, interval="0"))
        wait_for(lambda: stored(db) >= 29, "the quiet collector's readings")
        quiet.stop()
        check("stored by the collector: no collector answered" in result.stdout and
              retained(broker, f"{PREFIX}/st-q/+/stored", 1) == {},
              "--no-confirm stores and tells no station anything", shown(result))


def gaps(db):
    result = subprocess.run([ARGS.tool, "collect", "--db", db, "--gaps"], capture_output=True,
                            text=True, timeout=RUN_TIMEOUT)
    check(result.returncode == 0, "--gaps exits 0", shown(result))
    return result.stdout


def case_gaps():
    """--gaps and --summary name each run's missing ranges, up to its end's count or, while it is
    open, its highest seq, and say a run is open."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        db = os.path.join(tmp, "readings.sqlite")
        collector = Collector(broker, "--db", db)
        other = "f" * 32
        for seq in (1, 2, 4, 7):
            publish(broker, f"{PREFIX}/st-a/m1/reading", reading_json(seq=seq))
        publish(broker, f"{PREFIX}/st-a/m1/run",
                run_json(end="2026-01-01T00:01:00.000Z", ended="complete", readings=9))
        for seq in (2, 3):
            publish(broker, f"{PREFIX}/st-b/m2/reading", reading_json("st-b", "m2", seq, other))
        wait_for(lambda: stored(db) >= 6, "the readings")
        collector.stop()
        listed = gaps(db)
        print(listed)
        rows = [line.split() for line in listed.splitlines()]
        check(rows[0] == ["station", "meter", "run", "stored", "missing", "end"] and
              rows[1] == ["st-a", "m1", RUN, "4", "3,", "5..6,", "8..9", "ended", "with", "9"] and
              rows[2] == ["st-b", "m2", other, "2", "1", "open", "after", "seq", "3"] and
              len(rows) == 3, "each run's missing ranges and end", listed)
        summary = subprocess.run([ARGS.tool, "collect", "--db", db, "--summary"],
                                 capture_output=True, text=True, timeout=RUN_TIMEOUT)
        check(summary.returncode == 0 and listed in summary.stdout and
              "\n\n" in summary.stdout, "the summary shows the same runs after its table",
              shown(summary))
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        db = os.path.join(tmp, "readings.sqlite")
        collector = Collector(broker, "--db", db)
        finished(station(broker, "st-a", 3, interval="0"))
        wait_for(lambda: stored(db) >= 3, "the readings")
        time.sleep(0.3)
        collector.stop()
        check(gaps(db) == "every run has ended and lacks no reading\n", "--gaps with none",
              gaps(db))


def csv_rows(path):
    try:
        with open(path) as f:
            return sum(1 for line in f if line[:1].isdigit())
    except OSError:
        return 0


def last_line(result):
    lines = result.stdout.splitlines()
    return next((line for line in reversed(lines) if line.startswith("stored by")), "")


def fault_collector_away(broker, db, start_collector, collector):
    time.sleep(0.5)
    collector.stop()
    time.sleep(3)  # some 300 readings: more than the broker's queue of 100 holds
    return start_collector()


def fault_broker_restart(broker, db, start_collector, collector):
    time.sleep(1)
    broker.stop()
    time.sleep(1.5)
    broker.start()
    return collector


def fault_broker_killed(broker, db, start_collector, collector):
    time.sleep(1)
    broker.kill()
    time.sleep(1)
    broker.start()
    return collector


def fault_collector_killed(broker, db, start_collector, collector):
    time.sleep(1.5)
    collector.kill()
    time.sleep(1)
    return start_collector()


def told_missing(stderr):
    """How many readings the collector's log says it lacked and asked for again."""
    total = 0
    for line in stderr.splitlines():
        if "asking the station again" in line:
            for part in line.split(" lacks seq ")[1].split(":")[0].split(", "):
                first, _, last = part.partition("..")
                total += int(last or first) - int(first) + 1
    return total


def case_unkind_broker():
    """A broker without persistence and a queue of 100 messages per client; each fault mid-run,
    then every run whole in the database (each seq once) and every station told N of N."""
    count = 500
    faults = [fault_collector_away, fault_broker_restart, fault_broker_killed,
              fault_collector_killed]
    for fault in faults:
        with tempfile.TemporaryDirectory() as tmp, Broker(tmp, unkind=True) as broker:
            db = os.path.join(tmp, "readings.sqlite")

            def start_collector():
                return Collector(broker, "--db", db, "--client-id", "c1")
            collector = start_collector()
            names = ("st-a", "st-b")
            runs = [station(broker, name, count, "--confirm", "--confirm-timeout", "60",
                            interval="0.01") for name in names]
            collector = fault(broker, db, start_collector, collector)
            results = [finished(p) for p in runs]
            told = collector.stop()
            per_station = sequences(db)
            print(f"{fault.__name__[6:]}: published {count} per station; stored",
                  {name: len(per_station.get(name, [])) for name in names}, "; lines:",
                  [last_line(r) for r in results], "; healed (asked again and stored):",
                  told_missing(told.stderr))
            for result in results:
                check(result.returncode == 0 and
                      f"stored by the collector: {count} of {count} readings" in result.stdout,
                      f"{fault.__name__}: the station is told every reading stored",
                      shown(result), told.stderr)
            for name in names:
                check(per_station.get(name) == list(range(1, count + 1)),
                      f"{fault.__name__}: {name}'s run whole, each seq once", per_station)


def case_station_killed():
    """A station killed while its collector is away: --gaps names what the database lacks (here
    all after the queue's last, the run open) and --import of its CSV log closes it."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp, unkind=True) as broker:
        db = os.path.join(tmp, "readings.sqlite")
        log = os.path.join(tmp, "st-a.csv")
        collector = Collector(broker, "--db", db, "--client-id", "c1")
        run = station(broker, "st-a", 100000, "--csv", log, interval="0.01")
        wait_for(lambda: csv_rows(log) >= 50, "50 readings")
        collector.stop()
        wait_for(lambda: csv_rows(log) >= 300, "300 readings")
        run.kill()
        run.wait(timeout=20)
        taken = csv_rows(log)
        collector = Collector(broker, "--db", db, "--client-id", "c1")
        time.sleep(1)
        collector.stop()
        seqs = sequences(db)["st-a"]
        check(seqs == list(range(1, len(seqs) + 1)) and len(seqs) < taken,
              "the database holds the first readings only", seqs)
        listed = gaps(db).splitlines()
        print(f"station killed after {taken} readings; stored {len(seqs)};", listed)
        check(len(listed) == 2 and listed[1].split()[3:] ==
              [str(len(seqs)), "-", "open", "after", "seq", str(len(seqs))],
              "--gaps names the open run and what it holds", listed)
        result = subprocess.run([ARGS.tool, "collect", "--db", db, "--import", log],
                                capture_output=True, text=True, timeout=RUN_TIMEOUT)
        print(result.stdout)
        check(result.returncode == 0 and f"{taken - len(seqs)} readings stored, {len(seqs)} "
              "dropped (stored already)" in result.stdout, "what the import stored and dropped",
              shown(result))
        check(sequences(db)["st-a"] == list(range(1, taken + 1)), "the run whole after --import",
              sequences(db)["st-a"])
        check(gaps(db) == "every run has ended and lacks no reading\n",
              "--gaps lists nothing after the import", gaps(db))
        again = subprocess.run([ARGS.tool, "collect", "--db", db, "--import", log],
                               capture_output=True, text=True, timeout=RUN_TIMEOUT)
        check(again.returncode == 0 and f"0 readings stored, {taken} dropped" in again.stdout,
              "a second import drops every reading", shown(again))
        plain = os.path.join(tmp, "plain.csv")
        subprocess.run([ARGS.tool, "measure", "--simulate", "--count", "2", "--interval", "0",
                        "--csv", plain], capture_output=True, timeout=RUN_TIMEOUT)
        refused = subprocess.run([ARGS.tool, "collect", "--db", db, "--import", plain],
                                 capture_output=True, text=True, timeout=RUN_TIMEOUT)
        check(refused.returncode == 1 and "names no run id" in refused.stderr,
              "a log without a run id is refused with a sentence", shown(refused))


def collected_count(stderr):
    """The readings a collector's last line says it stored ("collected N readings ...")."""
    found = re.findall(r"collected (\d+) readings", stderr)
    return int(found[-1]) if found else 0


def share_group(tmp, broker, db_options, count_stored, sequences_of):
    """Three collectors in one share group split ten stations' readings into one database; one
    of them killed mid-run leaves its share to the others: every run whole, each seq once, and
    every station told N of N."""
    count = 300
    collectors = [Collector(broker, *db_options, "--share", "line3", "--client-id", f"c{i}")
                  for i in range(3)]
    names = [f"st-{i}" for i in range(10)]
    runs = [station(broker, name, count, "--confirm", "--confirm-timeout", "60",
                    interval="0.01") for name in names]
    wait_for(lambda: count_stored() >= 600, "the first readings")
    collectors[0].kill()
    results = [finished(p) for p in runs]
    kept = [c.stop() for c in collectors[1:]]
    per_station = sequences_of()
    shares = [collected_count(c.stderr) for c in kept]
    kind = "PostgreSQL" if db_options[1].startswith("postgres") else "SQLite"
    print(f"ten stations x {count}, three collectors into {kind}, one "
          f"killed after 600+ stored: stored {sum(len(v) for v in per_station.values())} of "
          f"{10 * count}; the two left stored {shares}; lines:",
          sorted({last_line(r) for r in results}))
    check(all("a share of group line3" in c.stderr for c in kept),
          "each collector says it is one of the group", kept[0].stderr)
    check(all(share > 0 for share in shares), "both remaining collectors took a share",
          shares, kept[0].stderr, kept[1].stderr)
    for result in results:
        check(result.returncode == 0 and
              f"stored by the collector: {count} of {count} readings" in result.stdout,
              "every station is told each reading stored", shown(result),
              kept[0].stderr[-3000:], kept[1].stderr[-3000:])
    for name in names:
        check(per_station.get(name) == list(range(1, count + 1)),
              f"{name}'s run whole, each seq once", per_station.get(name))


def case_share_group():
    """A share group of three collectors writing one SQLite file (on one machine)."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        db = os.path.join(tmp, "readings.sqlite")
        share_group(tmp, broker, ["--db", db], lambda: stored(db), lambda: sequences(db))


def case_postgres_share_group():
    """A share group of three collectors writing one PostgreSQL database."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker, postgres() as pg:
        def count_stored():
            return int(pg.sql("SELECT COUNT(*) FROM readings")[0][0])
        share_group(tmp, broker, pg_options(pg), count_stored, lambda: pg_sequences(pg))


def case_thousand_stations():
    """A thousand stations' worth of load (the flood's publishers, each a station's publisher:
    10 readings a second for 5 s, then the run's end and the wait for the confirmation; five
    processes of 200) against a broker with mosquitto's default in-flight and queue settings, the
    collector connected: every run whole in the database, each seq once, every publisher told
    all stored."""
    processes, each, readings, rate = 5, 200, 50, 10
    stations = processes * each
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        db = os.path.join(tmp, "readings.sqlite")
        collector = Collector(broker, "--db", db, "--client-id", "c1")
        start = time.monotonic()
        floods = [spawn([ARGS.flood, broker.url(), str(each), str(readings), str(rate), "90",
                         str(i * each)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        text=True) for i in range(processes)]
        results = [finished(p) for p in floods]
        took = time.monotonic() - start
        told = collector.stop()
        counts = db_rows(db, "SELECT COUNT(*), COUNT(DISTINCT run) FROM readings")[0]
        whole = db_rows(db, "SELECT COUNT(*) FROM (SELECT run FROM readings GROUP BY run "
                            "HAVING COUNT(*) = ?1 AND MIN(seq) = 1 AND MAX(seq) = ?1)", readings)
        confirmed = sum(int(m) for r in results
                        for m in re.findall(r"told every reading stored: (\d+) of", r.stdout))
        print(results[0].stdout.strip())
        print(f"{stations} stations x {readings} readings at {rate}/s: published "
              f"{stations * readings}, stored {counts[0]} in {counts[1]} runs, {whole[0][0]} runs "
              f"whole; healed (asked again and stored): {told_missing(told.stderr)}; "
              f"{confirmed} stations told all stored; {took:.1f} s")
        for result in results:
            check(result.returncode == 0, "every publisher's readings taken by the broker",
                  shown(result))
        check(confirmed == stations, "every publisher told every reading stored",
              *[shown(r) for r in results], told.stderr[-3000:])
        check(counts[0] == stations * readings and whole[0][0] == stations,
              "every run whole, each seq once", counts, whole)


def peak_memory_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def flood_behind_a_lock(publishers, readings, locked_for, confirm_timeout):
    """A flood of publishers against a collector whose database another writer locks for a
    while, the broker holding what the collector does not take: the flood's result, the
    collector's end, its peak memory (kB) and the runs stored whole."""
    with tempfile.TemporaryDirectory() as tmp, \
            Broker(tmp, extra="allow_anonymous true\nmax_queued_messages 1000000\n") as broker:
        db = os.path.join(tmp, "readings.sqlite")
        collector = Collector(broker, "--db", db, "--client-id", "c1")
        flood = spawn([ARGS.flood, broker.url(), str(publishers), str(readings), "0",
                       str(confirm_timeout)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                      text=True)
        wait_for(lambda: stored(db) > 0, "the first readings stored")
        with contextlib.closing(sqlite3.connect(db, isolation_level=None)) as lock:
            lock.execute("BEGIN IMMEDIATE")
            time.sleep(locked_for)
            lock.execute("ROLLBACK")
        result = finished(flood)
        peak = peak_memory_kb(collector.process.pid)
        told = collector.stop()
        print(result.stdout.strip())
        print(f"database locked {locked_for} s under {publishers} x {readings}: stored "
              f"{stored(db)}; the collector's peak memory {peak / 1024:.1f} MB")
        check(result.returncode == 0 and f"told every reading stored: {publishers} of "
              f"{publishers}" in result.stdout, "every publisher told all stored", shown(result),
              told.stderr[-3000:])
        check(sorted(len(v) for v in sequences_by_run(db).values()) == [readings] * publishers,
              "every run whole, each seq once", told.stderr[-3000:])
        return told, peak


def case_inbox_bound():
    """A database that falls behind (locked by another writer for 3 s) under a flood: the
    collector says it takes no more, the broker keeps the rest, and afterwards every reading is
    stored once and every publisher told so."""
    told, peak = flood_behind_a_lock(8, 10000, 3, 90)
    check("the output is behind: 10000 messages wait for it" in told.stderr,
          "the collector says it takes no more", told.stderr)
    # Some 27 MB here with the inbox's bound; without it the 3 s of flood it took in meanwhile
    # made 90 MB.
    check(peak < 50 * 1024, "the collector holds no more than its inbox's bound",
          f"peak {peak} kB")


def case_long_block():
    """The database locked for 20 s under a flood, longer than the broker waits for a silent
    client (1.5 keep-alives, 15 s): the collector keeps its batch, the broker drops the collector
    whose network thread waits for room, the collector connects again once the batch is in, and
    every reading is stored once and every publisher told so."""
    told, _ = flood_behind_a_lock(8, 5000, 20, 120)
    for line in ("the output is behind", "keeping the batch", "lost the broker",
                 "the broker is back"):
        check(line in told.stderr, f"the collector says {line!r}", told.stderr[-3000:])


def sequences_by_run(path):
    per_run = {}
    for run, seq in db_rows(path, "SELECT run, seq FROM readings ORDER BY run, seq"):
        per_run.setdefault(run, []).append(seq)
    return {run: seqs for run, seqs in per_run.items() if seqs == list(range(1, len(seqs) + 1))}


class Skip(Exception):
    pass


@contextlib.contextmanager
def postgres():
    """A PostgreSQL server of the case's own (pg_server.py) with the collector's role and
    database; the case is skipped, saying why, where none can run."""
    reason = pg_server.available()
    if reason:
        raise Skip(reason)
    server = pg_server.PostgresServer()
    try:
        server.start()
        server.make_database()
        yield server
    finally:
        server.remove()


def pg_options(pg):
    return ["--db", pg.uri(), "--db-password-file", pg.password_file]


def pg_sequences(pg):
    per_station = {}
    for name, seq in pg.sql("SELECT station, seq FROM readings ORDER BY station, seq"):
        per_station.setdefault(name, []).append(int(seq))
    return per_station


def _number(word):
    """A printed fraction (a count, which must be the same, is none)."""
    if "." not in word:
        return None
    try:
        return decimal.Decimal(word.rstrip("%"))
    except decimal.InvalidOperation:
        return None


def same_summary(one, other):
    """Two --summary outputs alike: every word the same, but that a fraction may differ by one
    unit of its last printed digit (two sums of the same readings in another order may round a
    value that falls on a tie, 0.0123492350, either way)."""
    lines, other_lines = one.splitlines(), other.splitlines()
    if len(lines) != len(other_lines):
        return False
    for line, other_line in zip(lines, other_lines):
        words, other_words = line.split(), other_line.split()
        if len(words) != len(other_words):
            return False
        for word, other_word in zip(words, other_words):
            a, b = _number(word), _number(other_word)
            if word == other_word:
                continue
            if a is None or b is None or not a.is_finite() or not b.is_finite():
                return False
            unit = decimal.Decimal(1).scaleb(min(a.as_tuple().exponent, b.as_tuple().exponent))
            if abs(a - b) > unit:
                return False
    return True


def summary_of(*db_options):
    result = subprocess.run([ARGS.tool, "collect", *db_options, "--summary"],
                            capture_output=True, text=True, timeout=RUN_TIMEOUT)
    check(result.returncode == 0, "--summary exits 0", shown(result))
    return result.stdout


def case_postgres_stations():
    """Three stations into a collector writing PostgreSQL and one writing SQLite, side by side:
    every seq once in PostgreSQL, each station told every reading stored, and the same summary
    from both databases: all of it, one station, a time window."""
    count = 150
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker, postgres() as pg:
        db = os.path.join(tmp, "readings.sqlite")
        to_pg = Collector(broker, *pg_options(pg), "--client-id", "c-pg")
        to_sqlite = Collector(broker, "--db", db, "--client-id", "c-sqlite")
        names = ("st-a", "st-b", "st-c")
        runs = [station(broker, "st-a", count, "--confirm", interval="0.01"),
                station(broker, "st-b", count, "--confirm", "--noise", "0.002", "--limits",
                        "12.3m:12.4m", interval="0.01"),
                station(broker, "st-c", count, "--confirm", "--limits", ":20m",
                        interval="0.01")]
        results = [finished(p) for p in runs]
        wait_for(lambda: stored(db) >= len(names) * count, "every reading in SQLite")
        for collector in (to_pg, to_sqlite):
            ended = collector.stop()
            check(ended.returncode == 0, "the collector ends cleanly", shown(ended))
        for result in results:
            check(f"stored by the collector: {count} of {count} readings" in result.stdout,
                  "the station is told every reading stored", shown(result))
        per_station = pg_sequences(pg)
        for name in names:
            check(per_station.get(name) == list(range(1, count + 1)),
                  f"{name}'s run whole in PostgreSQL, each seq once", per_station.get(name))
        first = pg.sql("SELECT to_char(MIN(time) AT TIME ZONE 'UTC' + interval '0.5 s', "
                       "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') FROM readings")[0][0]
        for extra in ([], ["--station", "st-b"], ["--since", first]):
            from_pg = summary_of(*pg_options(pg), *extra)
            from_sqlite = summary_of("--db", db, *extra)
            print(f"--summary {' '.join(extra)} from PostgreSQL:\n{from_pg}"
                  f"and from SQLite:\n{from_sqlite}")
            check(same_summary(from_pg, from_sqlite),
                  "the same summary from PostgreSQL and SQLite", from_pg, from_sqlite)
        check(len(summary_of(*pg_options(pg)).splitlines()) == 4, "a heading and three rows")


def case_postgres_restart():
    """The PostgreSQL server restarted, then stopped for a while, mid-run: the collector keeps
    its batch and retries (told once per outage), nothing is lost, every station is told
    N of N."""
    count = 600
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker, postgres() as pg:
        collector = Collector(broker, *pg_options(pg), "--client-id", "c-pg")
        names = ("st-a", "st-b")
        runs = [station(broker, name, count, "--confirm", "--confirm-timeout", "60",
                        interval="0.01") for name in names]
        time.sleep(1.5)
        pg.restart()
        time.sleep(1)
        pg.stop()
        time.sleep(2)
        pg.start()
        results = [finished(p) for p in runs]
        told = collector.stop()
        outages = told.stderr.count("the database is unreachable")
        back = told.stderr.count("the database is reachable again")
        print(f"published {count} per station; stored", {n: len(v) for n, v in
              pg_sequences(pg).items()}, f"; outages told {outages}, recoveries told {back}; "
              "lines:", [last_line(r) for r in results])
        check(told.returncode == 0, "the collector ends cleanly", shown(told))
        check(1 <= outages <= 2 and back == outages,
              "each outage told once, and its end", told.stderr)
        for result in results:
            check(result.returncode == 0 and
                  f"stored by the collector: {count} of {count} readings" in result.stdout,
                  "the station is told every reading stored", shown(result), told.stderr)
        per_station = pg_sequences(pg)
        for name in names:
            check(per_station.get(name) == list(range(1, count + 1)),
                  f"{name}'s run whole, each seq once", per_station.get(name))


def case_postgres_refusals():
    """A password in the URI, a password file others may read, a wrong password, no server, a
    later schema: each refused with a sentence that never shows the password; a running
    collector's password is in no process's command line and no log."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker, postgres() as pg:
        secret = "s3cret-in-uri"
        loose = os.path.join(tmp, "loose-password")
        wrong = os.path.join(tmp, "wrong-password")
        for path, mode, text in ((loose, 0o644, pg.password), (wrong, 0o600, "not-it")):
            with open(path, "w") as f:
                f.write(text + "\n")
            os.chmod(path, mode)
        uri = pg.uri()
        no_server = f"postgresql://tavrin@127.0.0.1:{free_port()}/plant"
        cases = [
            (["--db", uri.replace("tavrin@", f"tavrin:{secret}@")], 1, "carries a password"),
            (["--db", uri + f"?sslmode=disable&password={secret}"], 1, "carries a password"),
            (["--db", uri, "--db-password-file", loose], 1, "chmod 600"),
            (["--db", uri, "--db-password-file", wrong], 1, "password authentication failed"),
            (["--db", uri, "--db-password-file", os.path.join(tmp, "none")], 1, "no such file"),
            (["--db", os.path.join(tmp, "r.sqlite"), "--db-password-file", wrong], 2,
             "--db-password-file needs --db postgresql://"),
            (["--db", no_server, "--db-password-file", pg.password_file], 1,
             f"cannot connect to {no_server}"),
        ]
        for options, status, why in cases:
            for mode in ([broker.url()], ["--summary"]):
                result = subprocess.run([ARGS.tool, "collect", *mode, *options],
                                        capture_output=True, text=True, timeout=RUN_TIMEOUT)
                check(result.returncode == status and why in result.stderr,
                      f"{options} refused: exit {status}, saying {why!r}", shown(result))
                check(secret not in result.stderr and pg.password not in result.stderr and
                      "not-it" not in result.stderr, "the sentence shows no password",
                      result.stderr)
        print("refused:", [why for _, _, why in cases])

        collector = Collector(broker, *pg_options(pg), "--client-id", "c-pg")
        run = station(broker, "st-a", 30, "--confirm", interval="0.02")
        command_lines = []
        for _ in range(10):
            for entry in os.listdir("/proc"):
                with contextlib.suppress(OSError):
                    with open(f"/proc/{entry}/cmdline", "rb") as f:
                        command_lines.append(f.read().replace(b"\0", b" ").decode(
                            errors="replace"))
            time.sleep(0.05)
        result = finished(run)
        told = collector.stop()
        check(told.returncode == 0 and "stored by the collector: 30 of 30 readings" in
              result.stdout, "the run stored with the password from the file", shown(result),
              told.stderr)
        check(any(pg.uri() in line for line in command_lines),
              "the collector is among the command lines read", len(command_lines))
        leaks = [line for line in command_lines if pg.password in line]
        check(not leaks, "the password in no command line", leaks)
        with open(broker.log, errors="replace") as f:
            broker_log = f.read()
        for name, text in (("the collector's log", told.stderr),
                           ("the station's output", result.stdout + result.stderr),
                           ("the broker's log", broker_log),
                           ("the server's log", pg.server_log())):
            check(pg.password not in text, f"the password not in {name}")

        pg.sql("UPDATE tavrin_schema SET version = 3")
        for mode in ([broker.url()], ["--summary"]):
            later = subprocess.run([ARGS.tool, "collect", *mode, *pg_options(pg)],
                                   capture_output=True, text=True, timeout=RUN_TIMEOUT)
            check(later.returncode == 1 and "schema version 3" in later.stderr,
                  "a database of a later schema refused", shown(later))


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
    parser.add_argument("--flood", help="the flood of stations (bench/fleet_flood.cpp)")
    ARGS = parser.parse_args()
    try:
        CASES[ARGS.case]()
    except Failure as failure:
        print(f"FAILED {ARGS.case}: {failure}", file=sys.stderr)
        return 1
    except Skip as reason:
        print(f"{ARGS.case}: skipped: {reason}")
        return SKIP
    finally:
        stop_every_process()
    print(f"{ARGS.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
