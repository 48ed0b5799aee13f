#!/usr/bin/env python3
"""The fleet's figures: how fast the collector stores a flood of publishers' readings, and what
--publish adds to a reading. Starts its own mosquitto on a free port of 127.0.0.1.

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


def collector_rate(build, url, tmp, publishers, readings):
    db = os.path.join(tmp, "flood.sqlite")
    collector = subprocess.Popen([f"{build}/cli/tavrin", "collect", url, "--db", db],
                                 stderr=subprocess.PIPE, text=True)
    collector.stderr.readline()  # "collecting ..."
    time.sleep(0.3)
    expected = publishers * readings
    start = time.monotonic()
    flood = subprocess.run([f"{build}/bench/tavrin_bench_fleet_flood", url, str(publishers),
                            str(readings)], capture_output=True, text=True)
    print(flood.stdout.strip())
    if flood.returncode != 0:
        print(flood.stderr.strip())
    while stored(db) < expected and time.monotonic() - start < 120:
        time.sleep(0.02)
    elapsed = time.monotonic() - start
    count = stored(db)
    collector.send_signal(signal.SIGINT)
    collector.communicate(timeout=30)
    print(f"collector: {count} of {expected} readings stored in {elapsed:.2f} s from the "
          f"flood's start: {count / elapsed:.0f} readings/s")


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
            collector_rate(build, url, tmp, args.publishers, args.readings)
            per_reading(build, url, 2000, 5)
        finally:
            broker.terminate()
            broker.wait()


if __name__ == "__main__":
    main()
