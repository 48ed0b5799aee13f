#!/usr/bin/env python3
"""The databases' figures: readings stored per second through the collector's store beside the
floor of the same database (tavrin_bench_store_floor), for SQLite and for PostgreSQL, and the
collector's rate into PostgreSQL from a flood of publishers. Starts its own PostgreSQL
(tests/fleet/pg_server.py) and mosquitto; the PostgreSQL figures are skipped, saying why, where
no server can run.

Usage: bench/store.py BUILD_DIR [--readings N] [--batch B]
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "fleet"))
sys.path.insert(0, here)
import fleet  # noqa: E402 (bench/fleet.py: the broker)
import pg_server  # noqa: E402


def store_floor(build, db, readings, batch, *extra):
    result = subprocess.run([f"{build}/bench/tavrin_bench_store_floor", db, "--readings",
                             str(readings), "--batch", str(batch), *extra],
                            capture_output=True, text=True)
    print(result.stdout.strip())
    if result.returncode != 0:
        print(f"(failed: {result.stderr.strip()})")


def pg_stored(pg):
    try:
        return int(pg.sql("SELECT COUNT(*) FROM readings")[0][0])
    except (RuntimeError, IndexError):
        return 0


def collector_rate_pg(build, pg, publishers, readings):
    with tempfile.TemporaryDirectory() as tmp:
        broker, port = fleet.start_broker(tmp)
        url = f"mqtt://127.0.0.1:{port}/bench"
        try:
            collector = subprocess.Popen([f"{build}/cli/tavrin", "collect", url, "--db",
                                          pg.uri(), "--db-password-file", pg.password_file],
                                         stderr=subprocess.PIPE, text=True)
            collector.stderr.readline()  # "collecting ..."
            time.sleep(0.3)
            expected = publishers * readings
            start = time.monotonic()
            flood = subprocess.run([f"{build}/bench/tavrin_bench_fleet_flood", url,
                                    str(publishers), str(readings)], capture_output=True,
                                   text=True)
            print(flood.stdout.strip())
            while pg_stored(pg) < expected and time.monotonic() - start < 120:
                time.sleep(0.05)
            elapsed = time.monotonic() - start
            count = pg_stored(pg)
            collector.send_signal(signal.SIGINT)
            collector.communicate(timeout=30)
            print(f"collector into PostgreSQL: {count} of {expected} readings stored in "
                  f"{elapsed:.2f} s from the flood's start: {count / elapsed:.0f} readings/s")
        finally:
            broker.terminate()
            broker.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--readings", type=int, default=100000)
    parser.add_argument("--batch", type=int, default=1000)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    with tempfile.TemporaryDirectory() as tmp:
        store_floor(build, os.path.join(tmp, "store.sqlite"), args.readings, args.batch)
    reason = pg_server.available()
    if reason:
        print(f"PostgreSQL figures skipped: {reason}")
        return
    with pg_server.PostgresServer(durable=True) as pg:
        pg.make_database()
        store_floor(build, pg.uri(), args.readings, args.batch, "--password-file",
                    pg.password_file)
        pg.sql("DROP TABLE readings, runs, tavrin_schema, reading_cells, floor_readings")
        collector_rate_pg(build, pg, 8, 5000)


if __name__ == "__main__":
    main()
