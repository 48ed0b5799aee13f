#!/bin/sh
# System calls the driver makes per exchange: tavrin_bench_client reads from tavrin-sim (unpaced,
# in its own process, not traced) under `strace -c -f`; a run with no reads is subtracted, so
# only the reads count. Prints calls per exchange for each system call, and received bytes per
# read() that brought any.
#   bench/syscalls.sh BUILD_DIR [READS=2000] [extra tavrin-sim options...]
set -eu

build=$(cd "${1:?usage: bench/syscalls.sh BUILD_DIR [READS] [sim options]}" && pwd)
reads=${2:-2000}
[ $# -ge 2 ] && shift 2 || shift $#
command -v strace >/dev/null 2>&1 || { echo "syscalls: strace is not installed"; exit 0; }

work=$(mktemp -d)
"$build/sim/tavrin-sim" --address 1:2 --link "$work/pty" "$@" >"$work/sim.out" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
tries=0
until [ -e "$work/pty" ]; do
    tries=$((tries + 1))
    [ $tries -gt 100 ] && { echo "syscalls: the simulator did not start"; cat "$work/sim.out"; exit 1; }
    sleep 0.05
done

count() {
    strace -f -c -o "$work/strace.$1" "$build/bench/tavrin_bench_client" --device "$work/pty" \
        --reads "$1" >"$work/client.$1"
}
count 0
count "$reads"

awk -v reads="$reads" -v sim="${*:-none}" '
    FNR == 1 { file++ }
    # strace -c rows: % time, seconds, usecs/call, calls, [errors,] syscall
    file <= 2 && $1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
        calls[file, $NF] = $4
        names[$NF] = 1
    }
    file == 3 { exchanges = $4; bytes = $6; fills = $8 }
    END {
        printf "system calls per exchange (%d reads, %d exchanges; simulator options: %s):\n", reads, exchanges, sim
        total = 0
        for (n in names) {
            d = calls[2, n] - calls[1, n]
            if (d <= 0) continue
            printf "  %-12s %6.2f\n", n, d / exchanges
            total += d
        }
        printf "  %-12s %6.2f\n", "all", total / exchanges
        printf "bytes received per read() that brought bytes: %.2f (%d bytes in %d reads)\n", bytes / fills, bytes, fills
    }' "$work/strace.0" "$work/strace.$reads" "$work/client.$reads"
