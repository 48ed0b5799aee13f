#!/usr/bin/env python3
"""The fleet's figures: how fast the collector stores a flood of publishers' readings, with the
stations' confirmations and without (collect --no-confirm), how long a collector started after a
station's readings were lost takes to heal the run, and what --publish adds to a reading.
Starts its own mosquitto on a free port of 127.0.0.1.

Usage: bench/fleet.py BUILD_DIR [--publishers K] [--readings M]
"""
import argparse
import getpass
import os
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stored(db):
    try:
        with sqlite3.connect(db) as c:
            return c.execute("SELECT COUNT(*) FROM readings").fetchone()[0]
    except sqlite3.Error:
        return 0


def start_broker(tmp):
    port = free_port()
    conf = os.path.join(tmp, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                f"max_queued_messages 0\nuser {getpass.getuser()}\n")
    mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    broker = subprocess.Popen([mosquitto, "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    for _ in range(200):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return broker, port
        time.sleep(0.05)
    sys.exit("mosquitto did not start")


def flood_stored(build, url, db_options, count_stored, publishers, readings, first,
                 collectors=1, options=(), confirm_timeout="30"):
    """The flood against `collectors` collectors (several: one share group) writing the database
    of db_options: how many of the readings are stored, and the seconds from the flood's start
    until they all are (polled); the flood's output."""
    share = ["--share", "bench"] if collectors > 1 else []
    running = []
    for i in range(collectors):
        running.append(subprocess.Popen(
            [f"{build}/cli/tavrin", "collect", url, *db_options, *share, *options,
             "--client-id", f"bench-{first}-{i}"], stderr=subprocess.PIPE, text=True))
        running[-1].stderr.readline()  # "collecting ..."
    time.sleep(0.3)
    start = time.monotonic()
    flood = subprocess.Popen([f"{build}/bench/tavrin_bench_fleet_flood", url, str(publishers),
                              str(readings), "0", confirm_timeout, str(first)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    while count_stored() < publishers * readings and time.monotonic() - start < 120:
        time.sleep(0.02)
    elapsed = time.monotonic() - start
    count = count_stored()
    out, err = flood.communicate(timeout=120)
    if flood.returncode != 0:
        out += "\n" + err
    for collector in running:
        collector.send_signal(signal.SIGINT)
        collector.communicate(timeout=30)
    return count, elapsed, out.strip()


def collector_rate(build, url, tmp, publishers, readings, confirm, first):
    """Readings stored per second from the flood's start, the collector confirming or not (the
    publishers then wait out their 30 s for a confirmation, after the count is taken)."""
    db = os.path.join(tmp, f"flood-{first}.sqlite")
    count, elapsed, out = flood_stored(
        build, url, ["--db", db], lambda: stored(db), publishers, readings, first,
        options=[] if confirm else ["--no-confirm"], confirm_timeout="30" if confirm else "none")
    print(out)
    label = "with confirmations" if confirm else "without confirmations (--no-confirm)"
    rate = count / elapsed
    print(f"collector {label}: {count} of {publishers * readings} readings stored in "
          f"{elapsed:.2f} s from the flood's start: {rate:.0f} readings/s")
    return rate


def heal_time(build, url, tmp, readings):
    """A station's readings all lost (no collector, so no session to keep them), then a collector
    started: the seconds until the database holds the whole run, and until the station is told."""
    db = os.path.join(tmp, "heal.sqlite")
    flood = subprocess.Popen([f"{build}/bench/tavrin_bench_fleet_flood", url, "1",
                              str(readings), "0", "120", "9000"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(2)  # every reading published and gone
    start = time.monotonic()
    collector = subprocess.Popen([f"{build}/cli/tavrin", "collect", url, "--db", db,
                                  "--client-id", "bench-heal"], stderr=subprocess.PIPE, text=True)
    while stored(db) < readings and time.monotonic() - start < 120:
        time.sleep(0.02)
    healed = time.monotonic() - start
    out, _ = flood.communicate(timeout=150)
    told = time.monotonic() - start
    collector.send_signal(signal.SIGINT)
    collector.communicate(timeout=30)
    print(f"heal: a run of {readings} readings lost at the broker, then a collector started: "
          f"{stored(db)} stored {healed:.2f} s after its start; the station told "
          f"{'all' if 'of 1 publishers' in out and 'stored: 1 of 1' in out else 'NOT all'} "
          f"stored after {told:.2f} s")
    print(f"row: | s from a collector's start to a healed run of {readings} missing readings | "
          f"{healed:.2f} | - | - |")


def per_reading(build, url, count, runs):
    tool = f"{build}/cli/tavrin"
    for label, extra in (("without --publish", []),
                         ("with --publish", ["--publish", url, "--station", "bench"])):
        times = []
        for _ in range(runs):
            start = time.monotonic()
            subprocess.run([tool, "measure", "--simulate", "--count", str(count), "--interval",
                            "0", *extra], stdout=subprocess.DEVNULL, check=True)
            times.append((time.monotonic() - start) / count * 1000)
        print(f"measure --simulate --count {count} --interval 0 {label}: "
              f"{statistics.median(times):.3f} ms per reading (median of {runs}; "
              f"{', '.join(f'{t:.3f}' for t in times)})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--publishers", type=int, default=8)
    parser.add_argument("--readings", type=int, default=5000)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    with tempfile.TemporaryDirectory() as tmp:
        broker, port = start_broker(tmp)
        url = f"mqtt://127.0.0.1:{port}/bench"
        try:
            # In turns, three of each (the stations of each flood named apart): the median.
            rates = {True: [], False: []}
            for turn in range(3):
                for confirm in (True, False):
                    rates[confirm].append(collector_rate(build, url, tmp, args.publishers,
                                                         args.readings, confirm,
                                                         100 * (2 * turn + confirm)))
            with_confirm = statistics.median(rates[True])
            without = statistics.median(rates[False])
            print(f"stored per second with confirmations against without: "
                  f"x{with_confirm / without:.2f} (goal: at least x0.9)")
            print(f"row: | readings stored per s, collector with confirmations, floor without | "
                  f"{with_confirm:.0f} | {without:.0f} | ×{with_confirm / without:.2f} |")
            heal_time(build, url, tmp, 10000)
            per_reading(build, url, 2000, 5)
        finally:
            broker.terminate()
            broker.wait()


if __name__ == "__main__":
    main()
