#!/usr/bin/env bash
# End to end under Wine: starts one simulated line per COM port on the Linux side, points the
# prefix's COM links at their pseudo-terminals, and runs the Windows host program's meter tests
# against tavrin.dll. The lines are the ones e2e_test.cpp describes.
#   e2e.sh SIM WINE_RUN PREFIX HOST [gtest arguments]
set -euo pipefail
sim=$1 wine_run=$2 prefix=$3 host=$4
shift 4
. "$(dirname "$0")/wine_kit.sh"
links=(com1 com2 com3 com4 com5 com6 com7 com8)

line() {
    local n=$1
    shift
    rm -f "$ports/com$n"
    "$sim" --link "$ports/com$n" "$@" >"$work/com$n.out" 2>"$work/com$n.log" &
    pids+=($!)
}

line 1 --address 1:2,3:4 --resistance 0.012345,1234.5
line 2 --address 1:1,2:2,3:3 --resistance 0.012345,5.5,150000 --no-unit-mark
line 3 --address 1:2 --resistance 12.5 --nak-count 2 --corrupt-count 2
line 4 --address 1:2 --resistance 0.15 --no-block-check
line 5 --address 1:2 --nak-rate 1
line 6 --address 1:2 --refuse-rate 1
# The first meter hangs up in its first answer block and ends; the next takes over the link.
line 7 --address 1:2 --resistance 2.5 --hangup-count 1
comeback_of=${pids[-1]}

for n in 1 2 3 4 5 6 7; do
    wait_for "$ports/com$n"
done

(
    while kill -0 "$comeback_of" 2>/dev/null; do sleep 0.1; done
    exec "$sim" --link "$ports/com7" --address 1:2 --resistance 2.5 >/dev/null 2>>"$work/com7.log"
) &
pids+=($!)

# A fresh Wine server for this run, its messages kept apart from the test's output.
wineserver -k 2>/dev/null || true
wineserver 2>"$work/wineserver.log"
status=0
"$wine_run" "$prefix" "$host" --gtest_filter='WineMeter.*' "$@" | tee "$work/host.out" ||
    status=$?
# A filter that selects nothing passes: the run must have passed some tests.
if [ "$status" = 0 ] && ! grep -Eq '^\[  PASSED  \] [1-9][0-9]* test' "$work/host.out"; then
    echo "the host ran no meter test" >&2
    status=1
fi
if [ "$status" != 0 ]; then
    for n in 1 2 3 4 5 6 7; do
        echo "--- simulator COM$n:" >&2
        cat "$work/com$n.log" >&2
    done
fi
exit "$status"
