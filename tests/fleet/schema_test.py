#!/usr/bin/env python3
"""The collector's schema, its migration and its refusals, collect --summary's view and --keep,
and the documented SQL, against a real mosquitto broker and the tool.

Usage: schema_test.py CASE --tool PATH --sim PATH --mosquitto PATH ... (as fleet_test.py)
Each CASE is one ctest test; the process exits 0 when it passes.
"""
import contextlib
import datetime
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time

import fleet_test as fleet
from fleet_test import (PREFIX, RUN, Broker, Collector, check, db_rows, publish, reading_json,
                        run_json, shown, stored, wait_for)

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "fleet.md")

# The first schema, as tavrin 1.8's collector made it.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "schema_1.sql")) as f:
    SCHEMA_1 = f.read()


def tool(*args):
    return subprocess.run([fleet.ARGS.tool, *args], capture_output=True, text=True,
                          timeout=fleet.RUN_TIMEOUT)


def execute(path, script):
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.executescript(script)
        db.commit()


def summary(db, *options):
    result = tool("collect", "--db", db, "--summary", *options)
    check(result.returncode == 0, "--summary " + " ".join(options), shown(result))
    return result.stdout


# Two runs of known readings: st-a/m1 with limits 10m:20m over three hours, st-b/m2 without,
# in three units; one failed reading of each kind.
KNOWN_RUNS = [
    ("run", "st-a", "m1", RUN, {"limits": "10m:20m", "end": "2026-01-01T12:10:00.000Z",
                                "ended": "complete", "readings": 5}),
    ("run", "st-b", "m2", "b" * 32, {}),
]
KNOWN_READINGS = [  # station, meter, run, seq, time, value, unit, status, verdict
    ("st-a", "m1", RUN, 1, "2026-01-01T10:10:00Z", 10.0, "mOHM", 0, "PASS"),
    ("st-a", "m1", RUN, 2, "2026-01-01T10:40:00.000Z", 12.0, "mOHM", 0, "PASS"),
    ("st-a", "m1", RUN, 3, "2026-01-01T12:20:00+01:00", 0.014, "OHM", 0, "PASS"),
    ("st-a", "m1", RUN, 4, "2026-01-01T12:05:00.000Z", 25.0, "mOHM", 0, "FAIL"),
    ("st-a", "m1", RUN, 5, "2026-01-01T12:06:00.000Z", None, None, 303, "FAIL"),
    ("st-b", "m2", "b" * 32, 1, "2026-01-01T10:15:00.000Z", 0.0015, "kOHM", 0, None),
    ("st-b", "m2", "b" * 32, 2, "2026-01-01T10:50:00.000Z", 1500.0, "mOHM", 0, None),
    ("st-b", "m2", "b" * 32, 3, "2026-01-01T11:30:00.000Z", 1.7, "OHM", 0, None),
    ("st-b", "m2", "b" * 32, 4, "2026-01-01T11:31:00.000Z", None, None, 231, None),
]


def known_messages():
    messages = []
    for _, station, meter, run, members in KNOWN_RUNS:
        messages.append((f"{PREFIX}/{station}/{meter}/run",
                         run_json(station, meter, run, **members)))
    for station, meter, run, seq, when, value, unit, status, verdict in KNOWN_READINGS:
        messages.append((f"{PREFIX}/{station}/{meter}/reading",
                         reading_json(station, meter, seq, run, time=when, value=value, unit=unit,
                                      status=status, verdict=verdict)))
    return messages


def collect_known(broker, db):
    collector = Collector(broker, "--db", db)
    for topic, payload in known_messages():
        publish(broker, topic, payload)
    wait_for(lambda: stored(db) >= len(KNOWN_READINGS), "the known readings")
    time.sleep(0.3)
    return collector.stop()


def case_summary_view():
    """--summary's exact table for known readings (mean and sd in ohms over units, yield, Cp and
    Cpk against the run's limits, failures by code, the last good value), and --since and
    --station choosing them; the same from the kept cells as from the readings."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        db = os.path.join(tmp, "readings.sqlite")
        result = collect_known(broker, db)
        check(result.returncode == 0, "the collector", shown(result))
        # st-a's good readings: 10, 12, 14, 25 mOHM: mean 15.25 mOHM, sd 6.701990 mOHM;
        # Cp = 10 mOHM / 6 sd = 0.2487, Cpk = (20 - 15.25) mOHM / 3 sd = 0.2362.
        # st-b's: 1.5, 1.5, 1.7 OHM: mean 1.566667, sd 0.1154701.
        everything = summary(db)
        print(everything)
        check(everything ==
              "station  meter  limits   readings  failed  by code  PASS  FAIL  yield  mean ohm"
              "  sd ohm      Cp    Cpk   last value  last seen\n"
              "st-a     m1     10m:20m  5         1       303: 1   3     2     60.0%  0.01525 "
              "  0.00670199  0.25  0.24  25 mOHM     2026-01-01T12:06:00.000Z\n"
              "st-b     m2     -        4         1       231: 1   0     0     -      1.566667"
              "  0.1154701   -     -     1.7 OHM     2026-01-01T11:31:00.000Z\n"
              "\n"
              "station  meter  run                               stored  missing  end\n"
              f"st-b     m2     {'b' * 32}  4       -        open after seq 4\n",
              "the summary of every reading", everything)
        # From 10:30: the first hour's part from the readings, the hours after from the cells.
        since = summary(db, "--since", "2026-01-01T10:30:00Z").splitlines()
        print("\n".join(since))
        check(since[1].split()[:10] == ["st-a", "m1", "10m:20m", "4", "1", "303:", "1", "2", "2",
                                        "50.0%"], "--since: st-a from seq 2", since)
        check(since[1].split()[10] == "0.017" and since[2].split()[:5] ==
              ["st-b", "m2", "-", "3", "1"] and since[2].split()[10] == "1.6",
              "--since: the means of the readings since then", since)
        station_b = summary(db, "--station", "st-b").splitlines()
        check(len(station_b) == 5 and station_b[1].startswith("st-b ") and
              station_b[4].startswith("st-b "), "--station: st-b alone, and its open run",
              station_b)
        only_a = summary(db, "--station", "st-a", "--since", "2026-01-01T12:00:00Z")
        check(only_a.splitlines()[1].split()[3:5] == ["2", "1"] and len(only_a.splitlines()) == 2,
              "--station and --since together", only_a)
        # The cells against the readings: a window that begins before every reading reads the
        # readings for its first hour alone; one that begins at an hour's start, in it.
        for start in ("2025-12-31T23:59:59Z", "2026-01-01T10:00:00Z"):
            check(summary(db, "--since", start) == everything, f"--since {start}: every reading",
                  summary(db, "--since", start))
        bad = tool("collect", "--db", db, "--summary", "--since", "yesterday")
        check(bad.returncode == 2 and "--since yesterday: give 30m" in bad.stderr,
              "a bad --since is a usage error", shown(bad))


def case_refused_time_and_unit():
    """A reading whose time is not RFC 3339 or whose unit is not the driver's is refused: logged
    once per run and member, counted, not stored, and --gaps names its seq missing."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        db = os.path.join(tmp, "readings.sqlite")
        collector = Collector(broker, "--db", db)
        bad = {2: {"time": "yesterday"}, 3: {"time": "2026-02-30T10:00:00Z"},
               4: {"unit": "furlong"}, 5: {"unit": "ohm"}}
        for seq in range(1, 7):
            publish(broker, f"{PREFIX}/st-a/m1/reading", reading_json(seq=seq, **bad.get(seq, {})))
        publish(broker, f"{PREFIX}/st-a/m1/run",
                run_json(end="2026-01-01T00:01:00.000Z", ended="complete", readings=6))
        publish(broker, f"{PREFIX}/st-z/m1/run", run_json("st-z", run="z" * 32, start="soon"))
        wait_for(lambda: stored(db) >= 2, "the good readings")
        time.sleep(0.5)
        result = collector.stop()
        print(result.stderr)
        check(fleet.sequences(db) == {"st-a": [1, 6]}, "only the good readings stored",
              fleet.sequences(db))
        lines = result.stderr.splitlines()
        for member, count in (('"time" is not an RFC 3339 time', 1),
                              ('"unit" is none of mOHM, OHM, kOHM', 1),
                              ('"start" is not an RFC 3339 time', 1)):
            told = [line for line in lines if member in line]
            check(len(told) == count and "refused" in told[0], f"{member}: told once", lines)
        check("5 refused for their time or unit" in result.stderr, "the refused counted",
              result.stderr)
        check(db_rows(db, "SELECT COUNT(*) FROM runs WHERE run = ?", "z" * 32) == [(0,)],
              "the run message of a bad start not stored")
        listed = fleet.gaps(db)
        check(listed.splitlines()[1].split()[3:6] == ["2", "2..5", "ended"],
              "--gaps names the refused seqs missing", listed)


def make_schema_1(path):
    execute(path, SCHEMA_1)
    rows = [(RUN, 1, "2026-01-01T10:00:00.000Z", 12.5, "mOHM", 0, "PASS"),
            (RUN, 2, "2026-01-01T11:00:00+01:00", 1.25, "kOHM", 0, "FAIL"),
            (RUN, 3, "2026-01-01T10:02:00.000Z", None, None, 303, "FAIL"),
            (RUN, 4, "not a time", 2.0, "OHM", 0, "PASS")]
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.execute("INSERT INTO runs (run, station, meter, grp, address, tool, start, location, "
                   "limits, end, ended, readings) VALUES (?, 'st-a', 'm1', 2, 7, 'tavrin 1.8.0', "
                   "'2026-01-01T09:59:00.000Z', 'the meter on /dev/ttyUSB0', '10m:20m', "
                   "'2026-01-01T10:05:00.000Z', 'complete', 5)", (RUN,))
        db.executemany("INSERT INTO readings (run, seq, station, meter, grp, address, time, "
                       "value, unit, status, status_name, verdict, source) VALUES (?, ?, 'st-a', "
                       "'m1', 2, 7, ?, ?, ?, ?, 'X', ?, 'meter')", rows)
        db.commit()


def case_schema_migration():
    """A file of the first schema: --summary and --gaps read it as it is (and say how it is
    migrated); collect migrates it in one go, its readings intact, value_ohm filled, the version
    written, and the summary the same as before."""
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "old.sqlite")
        make_schema_1(db)
        before = db_rows(db, "SELECT run, seq, station, meter, grp, address, time, value, unit, "
                             "status, status_name, verdict, source FROM readings ORDER BY seq")
        read = tool("collect", "--db", db, "--summary")
        check(read.returncode == 0 and "has schema 1" in read.stderr and
              "tavrin collect with this --db migrates it" in read.stderr,
              "--summary reads a schema-1 file and says how to migrate it", shown(read))
        gaps = tool("collect", "--db", db, "--gaps")
        check(gaps.returncode == 0 and "ended with 5" in gaps.stdout, "--gaps reads it", shown(gaps))
        check(db_rows(db, "SELECT name FROM sqlite_master WHERE name = 'tavrin_schema'") == [],
              "reading it writes nothing")
        migrated = tool("collect", "--db", db, "--keep", "100000d")
        print(migrated.stderr)
        check(migrated.returncode == 0 and
              f"tavrin: {db}: migrated from schema 1 to 2" in migrated.stderr and
              len([line for line in migrated.stderr.splitlines() if "migrated" in line]) == 1,
              "collect migrates it, in one line", shown(migrated))
        check(db_rows(db, "SELECT version FROM tavrin_schema") == [(2,)], "the version")
        after = db_rows(db, 'SELECT run, seq, station, meter, "group", address, time, value, '
                            "unit, status, status_name, verdict, source FROM readings ORDER BY seq")
        want = [row[:6] + (time,) + row[7:] for row, time in
                zip(before, ["2026-01-01T10:00:00.000Z", "2026-01-01T10:00:00.000Z",
                             "2026-01-01T10:02:00.000Z", "not a time"])]
        check(after == want, "the readings intact, the RFC 3339 times in UTC", before, after)
        check(db_rows(db, "SELECT seq, value_ohm FROM readings ORDER BY seq") ==
              [(1, 0.0125), (2, 1250.0), (3, None), (4, 2.0)], "value_ohm filled",
              db_rows(db, "SELECT seq, value_ohm FROM readings"))
        check(db_rows(db, 'SELECT "group", "where", "end" FROM runs') ==
              [(2, "the meter on /dev/ttyUSB0", "2026-01-01T10:05:00.000Z")],
              "the run's columns renamed", db_rows(db, "SELECT * FROM runs"))
        again = tool("collect", "--db", db, "--summary")
        check(again.returncode == 0 and again.stdout == read.stdout and again.stderr == "",
              "the summary of the migrated file is the one of the first schema's", shown(read),
              shown(again))
        twice = tool("collect", "--db", db, "--keep", "100000d")
        check("migrated" not in twice.stderr, "a migrated file is not migrated again",
              shown(twice))


def case_later_schema():
    """A file that a later tavrin made (version 3) is refused by every command with a sentence
    naming the version, and left as it is."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        db = os.path.join(tmp, "later.sqlite")
        execute(db, "CREATE TABLE readings (run TEXT, seq INTEGER, x_new TEXT);"
                    "CREATE TABLE tavrin_schema (version INTEGER NOT NULL);"
                    "INSERT INTO tavrin_schema VALUES (3);")
        before = open(db, "rb").read()
        sentence = "has schema version 3, which a later tavrin made; this one reads up to version 2"
        for args in (["--summary"], ["--gaps"], ["--keep", "90d"], [broker.url()]):
            result = tool("collect", "--db", db, *args)
            check(result.returncode == 1 and sentence in result.stderr,
                  f"collect {' '.join(args)} refuses it", shown(result))
        check(open(db, "rb").read() == before, "the file left as it is")


def case_keep():
    """--keep: readings older than the age removed (and the ended runs left without any), once
    with --db alone and at the start of a collector; the summary follows."""
    now = datetime.datetime.now(datetime.timezone.utc)

    def stamp(days_ago):
        return (now - datetime.timedelta(days=days_ago)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    old_run, open_run, new_run = "a" * 32, "c" * 32, "d" * 32
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        db = os.path.join(tmp, "readings.sqlite")
        collector = Collector(broker, "--db", db)
        messages = [(old_run, 1, 100), (old_run, 2, 95), (open_run, 1, 100), (new_run, 1, 100),
                    (new_run, 2, 2), (new_run, 3, 1)]
        for run, seq, days in messages:
            publish(broker, f"{PREFIX}/st-a/m1/reading",
                    reading_json(seq=seq, run=run, time=stamp(days), value=10.0 + seq))
        for run in (old_run, new_run):
            publish(broker, f"{PREFIX}/st-a/m1/run",
                    run_json(run=run, end=stamp(1), ended="complete", readings=3))
        wait_for(lambda: stored(db) >= len(messages), "the readings")
        time.sleep(0.3)
        collector.stop()
        pruned = tool("collect", "--db", db, "--keep", "30d")
        print(pruned.stderr)
        check(pruned.returncode == 0 and re.search(r"--keep 30d: removed 4 readings from before "
                                                   r"\S+Z and 1 ended runs left without readings",
                                                   pruned.stderr),
              "--keep alone: what went, in one line", shown(pruned))
        check(fleet.sequences(db) == {"st-a": [2, 3]} and
              sorted(db_rows(db, "SELECT run FROM runs")) == [(open_run,), (new_run,)],
              "the old readings gone, and the ended run left without any; the open run stays",
              db_rows(db, "SELECT run, seq, time FROM readings"), db_rows(db, "SELECT run FROM runs"))
        row = summary(db).splitlines()[1].split()
        check(row[3] == "2" and row[9] == "0.0125", "the summary of what is left", row)
        # A collector with --keep prunes at its start too.
        publish(broker, f"{PREFIX}/st-a/m1/reading",
                reading_json(seq=4, run=new_run, time=stamp(10), value=1.0))
        collector = Collector(broker, "--db", db, "--keep", "5d")
        wait_for(lambda: stored(db) >= 3, "the reading of 10 days ago")
        result = collector.stop()
        check("--keep 5d: removed 0 readings" in result.stderr, "pruned at the start",
              shown(result))
        bad = tool("collect", "--db", db, "--keep", "30m")
        check(bad.returncode == 2 and "days or hours" in bad.stderr, "--keep in minutes refused",
              shown(bad))


def doc_blocks():
    """The documented SQL blocks by their marker: {"sqlite schema": text, ...}."""
    text = open(DOC, encoding="utf-8").read()
    return {m.group(1): m.group(2) for m in
            re.finditer(r"<!-- tested: (.+?) -->\n```sql\n(.*?)```", text, re.S)}


def case_documented_sql():
    """docs/fleet.md's SQLite schema is the one the collector makes, a database made from it
    takes the collector's readings, and its ready queries answer as they say."""
    blocks = doc_blocks()
    check(set(blocks) >= {"sqlite schema", "sqlite query last-hour", "sqlite query yield-per-hour",
                          "sqlite query trend"}, "the documented blocks", sorted(blocks))
    now = datetime.datetime.now(datetime.timezone.utc)

    def stamp(minutes_ago):
        return (now - datetime.timedelta(minutes=minutes_ago)).strftime("%Y-%m-%dT%H:%M:%S.%f")[
            :-3] + "Z"
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        made = os.path.join(tmp, "made.sqlite")
        tool("collect", "--db", made, "--keep", "1d")
        documented = os.path.join(tmp, "documented.sqlite")
        execute(documented, blocks["sqlite schema"])

        def schema(path):
            rows = db_rows(path, "SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL AND "
                                 "name <> 'reading_cells' ORDER BY name")
            return [(name, re.sub(r"\s+", " ", sql.replace("IF NOT EXISTS ", ""))) for name, sql
                    in rows]
        check(schema(made) == schema(documented), "the documented schema is the collector's",
              schema(made), schema(documented))
        collector = Collector(broker, "--db", documented)
        readings = [("st-a", 1, 90, 10.0, "mOHM", "PASS"), ("st-a", 2, 20, 0.012, "OHM", "PASS"),
                    ("st-a", 3, 10, 30.0, "mOHM", "FAIL"), ("st-b", 1, 5, 1.5, "kOHM", None)]
        for name, seq, ago, value, unit, verdict in readings:
            publish(broker, f"{PREFIX}/{name}/m1/reading",
                    reading_json(name, seq=seq, run=name * 16, time=stamp(ago), value=value,
                                 unit=unit, verdict=verdict))
        wait_for(lambda: stored(documented) >= 4, "the readings")
        time.sleep(0.3)
        collector.stop()

        def query(name):
            return db_rows(documented, blocks["sqlite query " + name])
        last_hour = query("last-hour")
        check([row[:4] for row in last_hour] == [("st-a", "m1", 2, 0), ("st-b", "m1", 1, 0)] and
              abs(last_hour[0][4] - 0.021) < 1e-12 and last_hour[1][4] == 1500.0,
              "the last hour per station, in ohms", last_hour)
        hours = query("yield-per-hour")
        check(sum(row[2] for row in hours) == 2 and sum(row[3] for row in hours) == 1 and
              all(row[1] == "st-a" and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:00Z", row[0])
                  for row in hours), "the yield per hour", hours)
        trend = query("trend")
        check(len(trend) == 3 and all(abs(row[2] - want) < 1e-15 for row, want in
                                      zip(trend, [0.01, 0.012, 0.03])), "st-a's trend in ohms",
              trend)
        summary_text = summary(documented)
        check(summary_text.splitlines()[1].split()[:4] == ["st-a", "m1", "-", "3"],
              "the summary of a database made from the documented schema", summary_text)


def case_import_units():
    """--import stores a log's readings in the driver's units alone: a row in another unit is
    no reading, and its seq stays missing."""
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
        log = os.path.join(tmp, "st-a.csv")
        fleet.finished(fleet.station(broker, "st-a", 3, "--csv", log, interval="0"))
        lines = open(log).read().splitlines()
        rows = [i for i, line in enumerate(lines) if line[:1].isdigit() and "mOHM" in line]
        check(len(rows) == 3, "the log's three readings", lines)
        lines[rows[1]] = lines[rows[1]].replace("mOHM", "furlong")
        with open(log, "w") as f:
            f.write("\n".join(lines) + "\n")
        db = os.path.join(tmp, "readings.sqlite")
        result = tool("collect", "--db", db, "--import", log)
        check(result.returncode == 0 and "2 readings stored" in result.stdout, "the import",
              shown(result))
        check(fleet.sequences(db) == {"st-a": [1, 3]}, "the row in furlong left out",
              fleet.sequences(db))


def case_summary_arguments():
    """--since and --station belong to --summary, --keep to --db; each wrong use is a usage
    error that says what to give."""
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "readings.sqlite")
        url = "mqtt://127.0.0.1:1/plant"
        cases = [
            (["--db", db, "--since", "1h"], "--since chooses the readings of --summary"),
            (["--db", db, "--station", "st-a"], "--station chooses the readings of --summary"),
            (["--db", db, "--summary", "--since", "1 hour"], "--since 1 hour: give 30m"),
            (["--db", db, "--keep", "90d", "--summary"], "--keep without a URL prunes once"),
            (["--db", db, "--keep", "90d", "--gaps"], "--gaps takes --db FILE alone"),
            ([url, "--csv", os.path.join(tmp, "a.csv"), "--keep", "90d"],
             "--keep prunes the database: give --db FILE"),
            (["--db", db, "--keep", "-1d"], "--keep -1d: give the age"),
        ]
        for args, why in cases:
            result = tool("collect", *args)
            check(result.returncode == 2 and why in result.stderr, f"collect {' '.join(args)}",
                  shown(result))
        check(not os.path.exists(db), "no database made by a usage error")
        helped = tool("collect", "--help")
        for option in ("--since", "--station", "--keep", "--summary", "--gaps"):
            check(option in helped.stdout, f"--help lists {option}", helped.stdout)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    fleet.CASES = CASES
    sys.exit(fleet.main())
