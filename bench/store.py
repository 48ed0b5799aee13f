#!/usr/bin/env python3
"""The databases' figures: readings stored per second through the collector's store beside the
floor of the same database (tavrin_bench_store_floor), for SQLite and for PostgreSQL, the
collector's rate into PostgreSQL from a flood of publishers, and --summary on PostgreSQL at 10^5
and 10^6 readings (bench/fleet_summary.py has SQLite's). Starts its own PostgreSQL
(tests/fleet/pg_server.py) and mosquitto; the PostgreSQL figures are skipped, saying why, where
no server can run.

Usage: bench/store.py BUILD_DIR [--readings N] [--batch B]
"""
import argparse
import os
import statistics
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


def collector_rate(build, db_options, count_stored, publishers, readings, collectors, first):
    """Readings stored per second from the flood's start by 1 collector, or by several of one
    share group, into the database of db_options."""
    with tempfile.TemporaryDirectory() as tmp:
        broker, port = fleet.start_broker(tmp)
        try:
            count, elapsed, out = fleet.flood_stored(
                build, f"mqtt://127.0.0.1:{port}/bench", db_options, count_stored, publishers,
                readings, first, collectors=collectors)
            told = out.splitlines()[-1] if out else "the flood printed nothing"
            print(f"{collectors} collector{'s of a share group' if collectors > 1 else ''}: "
                  f"{count} of {publishers * readings} readings stored in {elapsed:.2f} s from "
                  f"the flood's start: {count / elapsed:.0f} readings/s ({told})")
            return count / elapsed
        finally:
            broker.terminate()
            broker.wait()


def share_rates(build, name, fresh_database, publishers=8, readings=5000):
    """1 and 3 collectors into the database, in turns, twice each: the medians."""
    rates = {1: [], 3: []}
    for turn in range(2):
        for collectors in (1, 3):
            db_options, count_stored = fresh_database()
            print(f"{name}: ", end="")
            rates[collectors].append(collector_rate(build, db_options, count_stored, publishers,
                                                    readings, collectors,
                                                    1000 + 100 * (2 * turn + collectors)))
    one, three = statistics.median(rates[1]), statistics.median(rates[3])
    print(f"row: | readings stored per s into {name}, 3 collectors of a share group, against 1 | "
          f"{three:.0f} | {one:.0f} | ×{three / one:.2f} |")


def make_readings(pg, readings):
    """readings by SQL, as bench/fleet_summary.py makes them for SQLite: 20 stations, a run of
    1000 readings each, every other run with limits, one reading in 50 failed, a second apart,
    the newest now."""
    runs = readings // 1000
    pg.sql("TRUNCATE readings, runs, reading_cells")
    pg.sql(f"""INSERT INTO runs (run, station, meter, "group", address, start, limits, "end",
        ended, readings) SELECT lpad(to_hex(r), 32, '0'), 'st-' || lpad((r % 20)::text, 2, '0'),
        'ttyUSB0', 0, 0, now(), CASE WHEN r % 2 = 0 THEN '10m:20m' END, now(), 'complete', 1000
        FROM generate_series(0, {runs - 1}) AS r""")
    pg.sql(f"""INSERT INTO readings (run, seq, station, meter, "group", address, time, value,
        unit, value_ohm, status, verdict, source) SELECT lpad(to_hex(r), 32, '0'), q,
        'st-' || lpad((r % 20)::text, 2, '0'), 'ttyUSB0', 0, 0,
        now() - make_interval(secs => {readings} - (r * 1000 + q)), v, u, v * 1e-3, s,
        CASE WHEN r % 2 = 0 THEN CASE WHEN v BETWEEN 10 AND 20 THEN 'PASS' ELSE 'FAIL' END END,
        'meter' FROM (SELECT r, q, CASE WHEN (r * 1000 + q) % 50 = 0 THEN NULL
          ELSE 15 + 1.5 * sqrt(-2 * ln(1 - random())) * cos(2 * pi() * random()) END AS v,
          CASE WHEN (r * 1000 + q) % 50 = 0 THEN NULL ELSE 'mOHM' END AS u,
          CASE WHEN (r * 1000 + q) % 50 = 0 THEN 303 ELSE 0 END AS s
          FROM generate_series(0, {runs - 1}) AS r, generate_series(1, 1000) AS q) AS g""")
    pg.sql("DROP TABLE reading_cells")
    pg.sql("VACUUM ANALYZE readings")


def summary_times(build, pg, readings):
    tool = f"{build}/cli/tavrin"
    db = ["--db", pg.uri(), "--db-password-file", pg.password_file]
    make_readings(pg, readings)
    start = time.perf_counter()
    subprocess.run([tool, "collect", *db, "--keep", "3650d"], check=True, capture_output=True)
    print(f"PostgreSQL, {readings} readings: the cells made from them at the collector's "
          f"opening in {time.perf_counter() - start:.2f} s")
    for extra in ([], ["--since", "1h"], ["--since", "2d"], ["--station", "st-03"]):
        command = [tool, "collect", *db, "--summary", *extra]
        subprocess.run(command, check=True, capture_output=True)  # the cache warmed
        times = []
        for _ in range(5):
            start = time.perf_counter()
            subprocess.run(command, check=True, capture_output=True)
            times.append(time.perf_counter() - start)
        median = statistics.median(times)
        print(f"PostgreSQL, {readings} readings: --summary {' '.join(extra)}: {median:.3f} s "
              f"(median of 5)")
        print(f"row: | collect --summary {' '.join(extra)} s, PostgreSQL, {readings} readings | "
              f"{median:.3f} | - | - |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--readings", type=int, default=100000)
    parser.add_argument("--batch", type=int, default=1000)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    with tempfile.TemporaryDirectory() as tmp:
        store_floor(build, os.path.join(tmp, "store.sqlite"), args.readings, args.batch)
        files = iter(range(100))

        def fresh_sqlite():
            db = os.path.join(tmp, f"share-{next(files)}.sqlite")
            return ["--db", db], lambda: fleet.stored(db)
        share_rates(build, "SQLite", fresh_sqlite)
    reason = pg_server.available()
    if reason:
        print(f"PostgreSQL figures skipped: {reason}")
        return
    with pg_server.PostgresServer(durable=True) as pg:
        pg.make_database()
        store_floor(build, pg.uri(), args.readings, args.batch, "--password-file",
                    pg.password_file)
        pg.sql("DROP TABLE readings, runs, tavrin_schema, reading_cells, floor_readings")

        def fresh_postgres():
            pg.sql("DROP TABLE IF EXISTS readings, runs, tavrin_schema, reading_cells")
            return ["--db", pg.uri(), "--db-password-file", pg.password_file], \
                lambda: pg_stored(pg)
        share_rates(build, "PostgreSQL", fresh_postgres)  # leaves the tables summary_times fills
        for readings in (100000, 1000000):
            summary_times(build, pg, readings)


if __name__ == "__main__":
    main()
