#!/usr/bin/env python3
"""The same measurement read through the Python package and as the C call, in turns.

tavrin.Meter.measure() against tavrin_meas_read in bench/tavrin_bench_client, both against one
unpaced tavrin-sim in its own process; each turn makes READS reads, the figures are the medians
over the rounds of wall and CPU time per read (CPU: the calling thread's), and the ratios the
medians of the rounds' ratios. As in tavrin_bench_floor, the measuring side (this process and the
C client it starts) runs on one CPU and the simulator on another: TAVRIN_BENCH_CPUS="A,B" chooses
them, "none" leaves the scheduler free, by default the last two CPUs this process may use.

    bench/python_vs_c.py BUILD_DIR [READS=200] [ROUNDS=10]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def c_turn(client: Path, device: str, reads: int) -> tuple:
    out = subprocess.run(
        [str(client), "--device", device, "--reads", str(reads), "--time"],
        check=True, capture_output=True, text=True,
    ).stdout.split()
    return float(out[out.index("wall_us_per_read") + 1]), float(out[out.index("cpu_us_per_read") + 1])


def python_turn(tavrin, device: str, reads: int) -> tuple:
    with tavrin.Meter(device=device, baud=19200, timeout=1.0, group=1, address=2) as meter:
        meter.start()
        for _ in range(5):
            meter.measure()
        wall, cpu = time.perf_counter(), time.thread_time()
        for _ in range(reads):
            meter.measure()
        wall, cpu = time.perf_counter() - wall, time.thread_time() - cpu
    return wall / reads * 1e6, cpu / reads * 1e6


def bench_cpus() -> tuple:
    """(measuring CPU, simulator CPU), or None when not pinned."""
    chosen = os.environ.get("TAVRIN_BENCH_CPUS")
    if chosen is not None:
        try:
            client, server = (int(part) for part in chosen.split(","))
            return client, server
        except ValueError:
            return None
    allowed = sorted(os.sched_getaffinity(0))
    return (allowed[-2], allowed[-1]) if len(allowed) >= 2 else None


def main() -> int:
    build = Path(sys.argv[1]).resolve()
    reads = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    sim, client = build / "sim" / "tavrin-sim", build / "bench" / "tavrin_bench_client"
    sys.path.insert(0, str(build / "python"))
    try:
        import tavrin
    except ImportError as error:
        print(f"python_vs_c: the staged package in {build / 'python'} is missing: {error}")
        return 0
    with tempfile.TemporaryDirectory() as work:
        link = os.path.join(work, "pty")
        server = subprocess.Popen([str(sim), "--address", "1:2", "--link", link],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cpus = bench_cpus()
        if cpus is not None:
            os.sched_setaffinity(server.pid, {cpus[1]})
            os.sched_setaffinity(0, {cpus[0]})  # the C client started from here inherits it
        try:
            for _ in range(100):
                if os.path.exists(link):
                    break
                time.sleep(0.05)
            c_wall, c_cpu, py_wall, py_cpu = [], [], [], []
            for round_ in range(rounds):
                # Each goes first in every other round.
                for side in ("c", "py") if round_ % 2 == 0 else ("py", "c"):
                    if side == "c":
                        wall, cpu = c_turn(client, link, reads)
                        c_wall.append(wall)
                        c_cpu.append(cpu)
                    else:
                        wall, cpu = python_turn(tavrin, link, reads)
                        py_wall.append(wall)
                        py_cpu.append(cpu)
        finally:
            server.terminate()
            server.wait()
    med = statistics.median
    wall_ratio = med(p / c for p, c in zip(py_wall, c_wall))
    cpu_ratio = med(p / c for p, c in zip(py_cpu, c_cpu))
    pinned = (f"measuring on CPU {cpus[0]}, simulator on CPU {cpus[1]}" if cpus is not None
              else "not pinned")
    print(f"Meter.measure() against tavrin_meas_read, unpaced, {reads} reads a turn, {rounds} rounds; "
          f"{pinned}; Python {sys.version.split()[0]} ({sys.executable})")
    print(f"wall us per read: python {med(py_wall):.1f}, C {med(c_wall):.1f}")
    print(f"CPU us per read:  python {med(py_cpu):.1f}, C {med(c_cpu):.1f}")
    print(f"row: | wall µs per read, Python Meter.measure() against the C call | {med(py_wall):.1f} | "
          f"{med(c_wall):.1f} | ×{wall_ratio:.3f} |")
    print(f"row: | CPU µs per read, Python Meter.measure() against the C call | {med(py_cpu):.1f} | "
          f"{med(c_cpu):.1f} | ×{cpu_ratio:.3f} |")
    print("target: Python within 1.15 x the C call")
    return 0


if __name__ == "__main__":
    sys.exit(main())
