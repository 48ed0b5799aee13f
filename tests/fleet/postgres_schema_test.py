#!/usr/bin/env python3
"""The schema's cases against PostgreSQL: schema_test.py's known readings collected into a
PostgreSQL server beside SQLite give the same --summary (whole, by window, by station), and a
database made from docs/fleet.md's PostgreSQL schema with its grants takes the collector's
readings. Each case starts its own server (pg_server.py) and is skipped, saying why, without one.

Usage: postgres_schema_test.py CASE --tool PATH --sim PATH --mosquitto PATH ... (as fleet_test.py)
"""
import os
import sys
import tempfile
import time

import fleet_test as fleet
import schema_test
from fleet_test import Broker, Collector, check, postgres, pg_options, publish, shown, wait_for


def pg_stored(pg):
    return int(pg.sql("SELECT COUNT(*) FROM readings")[0][0])


def collect_known_into(broker, *db_options):
    collector = Collector(broker, *db_options)
    for topic, payload in schema_test.known_messages():
        publish(broker, topic, payload)
    return collector


def case_summary_view():
    """The known readings (three units, limits, failures, an open run, times in several zones)
    into SQLite and PostgreSQL by two collectors: the same --summary from both, for every reading,
    windows that begin inside an hour, at an hour's start and before every reading, a station, and
    a station in a window."""
    known = len(schema_test.KNOWN_READINGS)
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker, postgres() as pg:
        db = os.path.join(tmp, "readings.sqlite")
        collectors = [Collector(broker, "--db", db, "--client-id", "c-sqlite"),
                      Collector(broker, *pg_options(pg), "--client-id", "c-pg")]
        for topic, payload in schema_test.known_messages():
            publish(broker, topic, payload)
        wait_for(lambda: fleet.stored(db) >= known and pg_stored(pg) >= known,
                 "the known readings in both databases")
        time.sleep(0.3)
        for collector in collectors:
            result = collector.stop()
            check(result.returncode == 0, "the collector ends cleanly", shown(result))
        windows = ([], ["--since", "2026-01-01T10:30:00Z"], ["--since", "2025-12-31T23:59:59Z"],
                   ["--since", "2026-01-01T10:00:00Z"], ["--since", "2026-01-01T11:31:00Z"],
                   ["--station", "st-b"], ["--station", "st-a", "--since", "2026-01-01T12:00:00Z"])
        for options in windows:
            from_pg = schema_test.summary(pg.uri(), "--db-password-file", pg.password_file,
                                          *options)
            from_sqlite = schema_test.summary(db, *options)
            print(f"--summary {' '.join(options)} from PostgreSQL:\n{from_pg}")
            check(fleet.same_summary(from_pg, from_sqlite),
                  f"--summary {' '.join(options)}: the same from both", from_pg, from_sqlite)


def case_documented_schema():
    """docs/fleet.md's PostgreSQL schema made by the DBA (the tables not the collector's), with
    the documented grants alone: the collector makes the summary's cells of the readings there,
    stores the known readings, and --keep prunes."""
    blocks = schema_test.doc_blocks()
    check({"postgresql schema", "postgresql grants"} <= set(blocks), "the documented blocks",
          sorted(blocks))
    known = len(schema_test.KNOWN_READINGS)
    with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker, postgres() as pg:
        pg.sql(blocks["postgresql schema"])
        pg.sql(blocks["postgresql grants"])
        owners = pg.sql("SELECT tableowner FROM pg_tables WHERE tablename = 'readings'")
        check(owners == [["postgres"]], "the tables are the DBA's", owners)
        # A reading there before the collector's first start: its cells are made from it.
        pg.sql("INSERT INTO runs (run, station, meter) VALUES ('c0', 'st-c', 'm3'); "
               "INSERT INTO readings (run, seq, station, meter, \"group\", address, time, "
               "value, unit, value_ohm, status) VALUES ('c0', 1, 'st-c', 'm3', 0, 0, "
               "'2026-01-01T09:00:00Z', 5, 'mOHM', 0.005, 0)")
        collector = collect_known_into(broker, *pg_options(pg))
        wait_for(lambda: pg_stored(pg) >= known, "the known readings")
        time.sleep(0.3)
        result = collector.stop()
        check(result.returncode == 0, "the collector with the documented grants", shown(result))
        lines = schema_test.summary(pg.uri(), "--db-password-file", pg.password_file).splitlines()
        check(lines[1].split()[:5] == ["st-a", "m1", "10m:20m", "5", "1"] and
              lines[2].split()[:5] == ["st-b", "m2", "-", "4", "1"] and
              lines[3].split()[:5] == ["st-c", "m3", "-", "1", "0"], "the summary", lines)
        pruned = schema_test.tool("collect", *pg_options(pg), "--keep", "3650d")
        check(pruned.returncode == 0, "--keep with the documented grants", shown(pruned))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    fleet.CASES = CASES
    sys.exit(fleet.main())
