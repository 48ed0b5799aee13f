#!/usr/bin/env bash
# The Windows SDK as a C developer uses it: builds examples/measure.c from the unpacked zip with
# the SDK's own MinGW script (import library libtavrin.dll.a), and again against the
# Microsoft-format tavrin.lib with GNU ld and with LLVM's lld, then runs the programs under
# Wine against simulated meters on the Linux side: one on a pty behind COM1, one behind ser2net
# reached through tcp:// (named in TAVRIN_COM2 before the start, and by the program itself with
# SetEnvironmentVariable), and COM8 with no meter behind it. Also: tavrin_serial.h declares
# nothing a Windows program could call, and each program imports the seven functions by name.
#   c_host.sh SIM SER2NET WINE_RUN PREFIX SDK_DIR
set -euo pipefail
sim=$1 ser2net=$2 wine_run=$3 prefix=$4 sdk=$5
. "$(dirname "$0")/wine_kit.sh"
links=(com1)

# --- build, as the SDK's README says
echo "== MinGW, import library libtavrin.dll.a (examples/build-mingw.sh):"
grep -- '-ltavrin' "$sdk/examples/build-mingw.sh"
"$sdk/examples/build-mingw.sh"
hosts=("$sdk/examples/measure.exe")
cp "$sdk/bin/tavrin.dll" "$work/"
echo "== MinGW, Microsoft-format tavrin.lib through GNU ld:"
i686-w64-mingw32-gcc -Wall -Wextra -Werror -I"$sdk/include" -o "$work/measure-gnu-ld.exe" \
    "$sdk/examples/measure.c" "$sdk/lib/tavrin.lib"
hosts+=("$work/measure-gnu-ld.exe")
gcc_lib=$(dirname "$(i686-w64-mingw32-gcc -print-libgcc-file-name)")
if command -v clang >/dev/null && command -v ld.lld >/dev/null; then
    echo "== Clang, Microsoft-format tavrin.lib through lld:"
    clang --target=i686-w64-mingw32 -fuse-ld=lld -Wall -Wextra -Werror -I"$sdk/include" \
        -L"$gcc_lib" -o "$work/measure-lld.exe" "$sdk/examples/measure.c" "$sdk/lib/tavrin.lib"
    hosts+=("$work/measure-lld.exe")
else
    echo "== no clang and lld: the lld link is left out"
fi
# tavrin_serial.h declares nothing for a Windows host: the call fails to compile rather than the
# program to load.
printf '#include "tavrin_serial.h"\nint main(void) { return tavrin_serial_set_device(1, "x"); }\n' \
    >"$work/serial.c"
if i686-w64-mingw32-gcc -Wall -Werror -I"$sdk/include" -c -o "$work/serial.o" "$work/serial.c" \
    2>"$work/serial-compile.log"; then
    fail "tavrin_serial_set_device compiles for Windows, but tavrin.dll does not export it"
fi
grep -q "tavrin_serial_set_device" "$work/serial-compile.log" ||
    fail "the compiler did not name tavrin_serial_set_device: $(cat "$work/serial-compile.log")"
rm "$work/serial-compile.log"
# None of them may find its functions any other way than through the import table.
for host in "${hosts[@]}"; do
    imports=$(i686-w64-mingw32-objdump -p "$host" | sed -n '/DLL Name: tavrin.dll/,/^$/p')
    for fn in init close send_scpi receive_scpi meas_start meas_read meas_stop; do
        grep -Eq "[0-9]+ +tavrin_$fn\$" <<<"$imports" || fail "$host does not import tavrin_$fn"
    done
done

# --- the meters
rm -f "$ports/com1" "$ports/com8"
"$sim" --link "$ports/com1" --resistance 0.012345 >/dev/null 2>"$work/com1.log" &
pids+=($!)
"$sim" --link "$work/behind-ser2net" --resistance 1234.5 >/dev/null 2>"$work/network.log" &
pids+=($!)
wait_for "$ports/com1"
wait_for "$work/behind-ser2net"
raw=$(free_port)
cat >"$work/ser2net.yaml" <<YAML
%YAML 1.1
---
connection: &raw
  accepter: tcp,127.0.0.1,$raw
  connector: serialdev,$(readlink -f "$work/behind-ser2net"),9600n81,local
YAML
"$ser2net" -n -u -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >"$work/ser2net.log" 2>&1 &
pids+=($!)
wait_listening "$raw"

# A fresh Wine server for this run, its messages kept apart from the programs' output.
wineserver -k 2>/dev/null || true
wineserver 2>"$work/wineserver.log"

run() {  # expected-status program arguments...: runs it beside tavrin.dll, keeps its output
    local want=$1 status=0
    shift
    echo "== $(basename "$1") ${*:2}"
    (cd "$(dirname "$1")" && "$wine_run" "$prefix" "$@") >"$work/out" 2>"$work/err.log" ||
        status=$?
    tr -d '\r' <"$work/out" | tee "$work/out.txt"
    [ "$status" = "$want" ] || fail "$* exited $status, not $want"
}

expect() {  # line: the last run printed it
    grep -qxF -- "$1" "$work/out.txt" || fail "no line '$1'"
}

expect_session() {  # unit value: a whole session, every call successful
    expect "tavrin_init: 0"
    expect "meter: TAVRIN,SIMULATED MICRO-OHMMETER,00,1.8"
    for n in 1 2 3; do expect "reading $n: $1"; done
    expect "tavrin_meas_stop: 0"
    expect "tavrin_close: 0"
}

for host in "${hosts[@]}"; do
    [ -f "$(dirname "$host")/tavrin.dll" ] || cp "$sdk/bin/tavrin.dll" "$(dirname "$host")/"
    run 0 "$host" 1
    expect_session "12.345 mOHM"
done

main=${hosts[0]}
TAVRIN_COM2=tcp://127.0.0.1:$raw run 0 "$main" 2
expect "instrument 1 on port 2"
expect_session "1.2345 kOHM"
run 0 "$main" 3 "tcp://127.0.0.1:$raw"
expect "TAVRIN_COM3=tcp://127.0.0.1:$raw"
expect_session "1.2345 kOHM"

# Nothing behind COM8: the port does not open, the program says so and fails.
run 1 "$main" 8
grep -Eq '^tavrin_init: -1[0-9]{2} ' "$work/out.txt" || fail "no serial-layer code for COM8"
echo "C host: every program measured through its import library"
