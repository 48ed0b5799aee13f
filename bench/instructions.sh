#!/bin/sh
# The driver's own work, without the noise of time measurements: user-space instructions per
# measurement read (valgrind's count, Ir), the driver against the floor (the same conversation
# by hand with tcflush, bench/floor.h). tavrin_bench_client reads from tavrin-sim (its own
# process, not counted); a run with no reads is subtracted. Prints a row for the summary table.
#   bench/instructions.sh BUILD_DIR [READS=500]
set -eu

build=$(cd "${1:?usage: bench/instructions.sh BUILD_DIR [READS]}" && pwd)
reads=${2:-500}
command -v valgrind >/dev/null 2>&1 || { echo "instructions: valgrind is not installed"; exit 0; }

work=$(mktemp -d)
"$build/sim/tavrin-sim" --address 1:2 --link "$work/pty" >"$work/sim.out" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
tries=0
until [ -e "$work/pty" ]; do
    tries=$((tries + 1))
    [ $tries -gt 100 ] && { echo "instructions: the simulator did not start"; exit 1; }
    sleep 0.05
done

# count READS CLIENT-OPTIONS...: the instructions of a run.
count() {
    n=$1
    shift
    valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null \
        "$build/bench/tavrin_bench_client" --device "$work/pty" --reads "$n" --time "$@" 2>&1 \
        >/dev/null | awk '/I *refs/ { gsub(",", "", $4); print $4 }'
}
per_read() { echo $((($(count "$reads" "$@") - $(count 0 "$@")) / reads)); }

driver=$(per_read)
floor=$(per_read --floor tcflush)
echo "user-space instructions per measurement read (unit mark, 6 exchanges), $reads reads:"
echo "  driver $driver, floor $floor, the driver's own $((driver - floor)) ($(((driver - floor) / 6)) an exchange)"
awk -v d="$driver" -v f="$floor" 'BEGIN {
    printf "row: | user-space instructions per read with unit mark (valgrind) | %d | %d | +%d (%d an exchange) |\n", d, f, d - f, (d - f) / 6 }'
