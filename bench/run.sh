#!/bin/sh
# Runs every benchmark against the build in BUILD_DIR and prints the figures, then the summary
# table: per figure the driver, the floor (the same conversation made by hand; for the Python
# row, the C call) and their ratio or difference. A benchmark that cannot run is reported and
# skipped; the script itself always succeeds.
#   bench/run.sh BUILD_DIR
set -u
build=$(cd "${1:?usage: bench/run.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT

run() {
    echo
    echo "\$ $*"
    { "$@" || echo "(benchmark failed with status $?)"; } 2>&1 | tee -a "$rows" | grep -v '^row: '
}

echo "host: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(uname -sr), $(date -u '+%Y-%m-%d %H:%M UTC')"
run "$build/bench/tavrin_bench_wire" --reads 20 --turnaround-ms 1.0
run "$build/bench/tavrin_bench_floor" --reads 200 --rounds 30 --turn 10
run "$build/bench/tavrin_bench_cpu" --benchmark_min_time=0.5
run "$here/syscalls.sh" "$build" 2000
run "$here/instructions.sh" "$build" 500
run "$build/bench/tavrin_bench_timeout" --tries 20
# The system's interpreter (the one the Debian package and the tests use) unless PYTHON names
# another: an interpreter built without its optimisations (pyenv's default) adds twice as much.
python=${PYTHON:-$( [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3 )}
run "$python" "$here/python_vs_c.py" "$build" 200 20
if [ -x "$build/bench/tavrin_bench_fleet_flood" ]; then
    run "$here/fleet.py" "$build"
    run "$python" "$here/fleet_summary.py" "$build"
fi
if [ -x "$build/bench/tavrin_bench_store_floor" ]; then
    run "$python" "$here/store.py" "$build"
fi

echo
echo "summary: driver against the floor (load average now $(cut -d' ' -f1-3 /proc/loadavg))"
echo
echo "| figure | driver | floor | driver / floor, or difference |"
echo "|---|---|---|---|"
sed -n 's/^row: //p' "$rows"
exit 0
