#!/usr/bin/env python3
"""How long `tavrin collect --db DB --summary` takes on a large database: 10^5 and 10^6
readings (20 stations, a run of 1000 readings each, every other run with limits, one reading in
50 failed), made directly with SQL in the collector's first schema and migrated by the tool, then the summary of all of them,
of the last hour and two days (--since 1h, 2d) and of one station (--station). The median of five runs each,
after one that warms the page cache.

Usage: bench/fleet_summary.py BUILD_DIR [--sizes 100000,1000000]
"""
import argparse
import datetime
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

STATIONS = 20
RUN_READINGS = 1000


# The collector's first schema, which the tool then migrates.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fleet",
                       "schema_1.sql")) as f:
    SCHEMA_1 = f.read()


def make_database(tool, path, readings):
    """The rows by SQL in one transaction, in the collector's first schema, which the tool
    then migrates (collect --keep alone opens it as the collector does): the seconds of the
    migration are returned. The readings are a second apart, the newest now."""
    rng = random.Random(29)
    now = datetime.datetime.now(datetime.timezone.utc)
    con = sqlite3.connect(path)
    con.executescript(SCHEMA_1)
    con.execute("BEGIN")
    runs = readings // RUN_READINGS
    for r in range(runs):
        station = f"st-{r % STATIONS:02d}"
        limits = "10m:20m" if r % 2 == 0 else None
        run = f"{r:032x}"
        con.execute("INSERT INTO runs (run, station, meter, grp, address, start, limits, "
                    "end, ended, readings) VALUES (?, ?, ?, 0, 0, ?, ?, ?, ?, ?)",
                    (run, station, "ttyUSB0", "2026-01-01T00:00:00.000Z", limits,
                     "2026-01-01T00:10:00.000Z", "complete", RUN_READINGS))
        rows = []
        for seq in range(1, RUN_READINGS + 1):
            i = r * RUN_READINGS + seq
            when = now - datetime.timedelta(seconds=readings - i)
            time_text = when.strftime("%Y-%m-%dT%H:%M:%S.") + f"{when.microsecond // 1000:03d}Z"
            if rng.random() < 0.02:
                rows.append((run, seq, station, time_text, None, None, 303,
                             "FAIL" if limits else None))
                continue
            value = rng.gauss(15.0, 1.5)
            verdict = None if not limits else ("PASS" if 10.0 <= value <= 20.0 else "FAIL")
            rows.append((run, seq, station, time_text, value, "mOHM", 0, verdict))
        con.executemany("INSERT INTO readings (run, seq, station, meter, grp, address, time, "
                        "value, unit, status, status_name, verdict, source) VALUES "
                        "(?, ?, ?, 'ttyUSB0', 0, 0, ?, ?, ?, ?, NULL, ?, 'meter')", rows)
    con.execute("COMMIT")
    con.close()
    start = time.perf_counter()
    subprocess.run([tool, "collect", "--db", path, "--keep", "100000d"], check=True,
                   capture_output=True)
    return time.perf_counter() - start


def median_seconds(command, runs=5):
    subprocess.run(command, check=True, capture_output=True)  # the page cache warmed
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, check=True, capture_output=True)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--sizes", default="100000,1000000")
    args = parser.parse_args()
    tool = os.path.join(args.build, "cli", "tavrin")
    with tempfile.TemporaryDirectory() as tmp:
        for size in (int(s) for s in args.sizes.split(",")):
            db = os.path.join(tmp, f"summary-{size}.sqlite")
            start = time.perf_counter()
            migrated = make_database(tool, db, size)
            made = time.perf_counter() - start
            print(f"{size} readings: database made in {made:.1f} s, {os.path.getsize(db) / 1e6:.0f}"
                  f" MB; its migration from schema 1 took {migrated:.1f} s")
            base = [tool, "collect", "--db", db, "--summary"]
            for what, extra in (("all", []), ("--since 1h", ["--since", "1h"]),
                                ("--since 2d", ["--since", "2d"]),
                                ("--station st-07", ["--station", "st-07"])):
                seconds = median_seconds(base + extra)
                print(f"  --summary {what}: {seconds * 1000:.0f} ms")
                print(f"row: | `collect --summary` {what}, {size} readings | "
                      f"{seconds * 1000:.0f} ms | - | - |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
