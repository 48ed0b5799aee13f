#!/bin/sh
# Runs every benchmark against the build in BUILD_DIR and prints the figures. A benchmark that
# cannot run is reported and skipped; the script itself always succeeds.
#   bench/run.sh BUILD_DIR
set -u
build=$(cd "${1:?usage: bench/run.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

run() {
    echo
    echo "\$ $*"
    "$@" || echo "(benchmark failed with status $?)"
}

echo "host: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(uname -sr)"
run "$build/bench/tavrin_bench_wire" --reads 20 --turnaround-ms 1.0
run "$build/bench/tavrin_bench_cpu" --benchmark_min_time=1
run "$here/syscalls.sh" "$build" 2000
run "$here/syscalls.sh" "$build" 200 --baud 9600
run "$build/bench/tavrin_bench_timeout" --tries 20
if [ -x "$build/bench/tavrin_bench_fleet_flood" ]; then
    run "$here/fleet.py" "$build"
fi
exit 0
