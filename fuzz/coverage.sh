#!/bin/sh
# Line and branch coverage of the parsing units by the fuzz corpora: builds the targets as replay
# programs with clang's source-based coverage (-fprofile-instr-generate -fcoverage-mapping),
# replays the committed seeds and what the fuzz runs added (build-fuzz/corpus), and prints the
# llvm-cov report of the answer grammar, the answer reception, the port-name parser, the
# Telnet layer, the recording parser and the fleet's message format.
#   fuzz/coverage.sh          environment: TAVRIN_COVERAGE_BUILD (default build-coverage),
#                             TAVRIN_FUZZ_BUILD (where fuzz/run.sh left its corpora)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVRIN_COVERAGE_BUILD:-$root/build-coverage}
found=${TAVRIN_FUZZ_BUILD:-$root/build-fuzz}/corpus
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
generator=""
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
flags="-fprofile-instr-generate -fcoverage-mapping"

mkdir -p "$build"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" $generator -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DTAVRIN_FUZZ=OFF -DTAVRIN_BUILD_TESTS=OFF >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 2; }
cmake --build "$build" --target tavrin_fuzzers -j "$jobs" >/dev/null

rm -f "$build"/*.profraw
first=""
objects=""
for target in answer meas_read api reading network recording collector stored; do
    program="$build/fuzz/tavrin_fuzz_$target"
    inputs="$root/fuzz/corpus/$target"
    [ -d "$found/$target" ] && inputs="$inputs $found/$target"
    # shellcheck disable=SC2086
    LLVM_PROFILE_FILE="$build/$target.profraw" "$program" $inputs
    if [ -z "$first" ]; then first=$program; else objects="$objects -object=$program"; fi
done
llvm-profdata merge -sparse "$build"/*.profraw -o "$build/fuzz.profdata"
# shellcheck disable=SC2086
llvm-cov report -instr-profile="$build/fuzz.profdata" "$first" $objects \
    "$root/src/api/reading.cpp" "$root/src/link/exchange.cpp" \
    "$root/src/serial/network_url.cpp" "$root/src/serial/telnet.cpp" \
    "$root/src/serial/recording.cpp" "$root/fleet/message_format.cpp"
