#!/bin/sh
# System calls per exchange and per received byte, the driver against the floor (the same
# conversation made by hand, bench/floor.h): tavrin_bench_client talks to tavrin-sim (in its own
# process, not traced) under `strace -c -f`; a run with no reads is subtracted, so only the reads
# count. Prints the figures, and rows for the summary table ("row: | ... |").
#   bench/syscalls.sh BUILD_DIR [READS=2000]
set -eu

build=$(cd "${1:?usage: bench/syscalls.sh BUILD_DIR [READS]}" && pwd)
reads=${2:-2000}
command -v strace >/dev/null 2>&1 || { echo "syscalls: strace is not installed"; exit 0; }

work=$(mktemp -d)
sim=
stop_sim() {
    [ -n "$sim" ] || return 0
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    sim=
}
trap 'stop_sim; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

# start_sim OPTIONS...: a fresh simulator at 1:2 on $work/pty.
start_sim() {
    stop_sim
    rm -f "$work/pty"
    "$build/sim/tavrin-sim" --address 1:2 --link "$work/pty" "$@" >"$work/sim.out" 2>&1 &
    sim=$!
    tries=0
    until [ -e "$work/pty" ]; do
        tries=$((tries + 1))
        [ $tries -gt 100 ] && { echo "syscalls: the simulator did not start"; cat "$work/sim.out"; exit 1; }
        sleep 0.05
    done
}

# measure NAME READS CLIENT-OPTIONS...: prints "NAME calls exchanges bytes fills" for READS
# reads (or queries) less a run of none.
measure() {
    name=$1 n=$2
    shift 2
    for r in 0 "$n"; do
        strace -f -c -o "$work/strace.$r" "$build/bench/tavrin_bench_client" --device "$work/pty" \
            --reads "$r" "$@" >"$work/client.$r"
    done
    awk -v name="$name" '
        FNR == 1 { file++ }
        # strace -c rows: % time, seconds, usecs/call, calls, [errors,] syscall
        file <= 2 && $1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
            calls[file, $NF] = $4
            names[$NF] = 1
        }
        file == 3 { exchanges = $4; bytes = $6; fills = $8 }
        END {
            total = 0
            detail = ""
            for (n in names) {
                d = calls[2, n] - calls[1, n]
                if (d <= 0) continue
                detail = detail sprintf(" %s=%.2f", n, d / exchanges)
                total += d
            }
            printf "%s %d %d %d %d%s\n", name, total, exchanges, bytes, fills, detail
        }' "$work/strace.0" "$work/strace.$n" "$work/client.$n" >>"$work/results"
    tail -n 1 "$work/results"
}

# value NAME FIELD: a field of a result line (2 calls, 3 exchanges, 4 bytes, 5 fills).
value() { awk -v name="$1" -v f="$2" '$1 == name { print $f }' "$work/results"; }

: >"$work/results"
echo "system calls, measurement reads with unit mark, unpaced, $reads reads each"
echo "(name calls exchanges bytes-received reads-that-brought-bytes, then calls per exchange):"
start_sim
measure driver "$reads"
measure floor-tcflush "$reads" --floor tcflush
measure floor-none "$reads" --floor none
measure floor-drain "$reads" --floor drain

query_reads=$((reads / 2))
paced_reads=20
# 198 characters and the meter's CR LF: a 200-character answer text.
long_idn=$(printf '%0198d' 0 | tr 0 I)
echo "system calls, the query *IDN? answered with a 200-character text (203 bytes a block):"
start_sim --idn "$long_idn"
measure long-driver "$query_reads" --query '*IDN?'
measure long-floor "$query_reads" --query '*IDN?' --floor tcflush
start_sim --idn "$long_idn" --baud 9600
measure long-driver-9600 "$paced_reads" --query '*IDN?'
measure long-floor-9600 "$paced_reads" --query '*IDN?' --floor tcflush
stop_sim

per() { awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN { printf "%.*f", d, (b > 0 ? a / b : 0) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "×%.3f", (b > 0 ? a / b : 0) }'; }
row_per_exchange() {
    d=$(per "$(value driver 2)" "$(value driver 3)")
    f=$(per "$(value "$1" 2)" "$(value "$1" 3)")
    echo "row: | system calls per exchange, read with unit mark, floor $2 | $d | $f | $(ratio "$d" "$f") |"
}
row_per_exchange floor-tcflush "with tcflush"
row_per_exchange floor-none "without flush"
row_per_exchange floor-drain "with drain read"
row_per_byte() {
    d=$(per "$(value "$1" 2)" "$(value "$1" 4)" 3)
    f=$(per "$(value "$2" 2)" "$(value "$2" 4)" 3)
    echo "row: | system calls per received byte, query with a 200-character answer, $3 | $d | $f | $(ratio "$d" "$f") |"
}
row_per_byte long-driver long-floor unpaced
row_per_byte long-driver-9600 long-floor-9600 "paced at 9600 baud"
