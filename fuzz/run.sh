#!/bin/sh
# Configures the fuzz build (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer),
# builds every fuzz target and runs each for SECONDS. Exits non-zero when a target finds a crash,
# a sanitizer report, a broken expectation or a slow input; the input is kept under
# $BUILD/findings/ and printed with the command that replays it.
#   fuzz/run.sh [SECONDS=60]        environment: TAVRIN_FUZZ_BUILD (default build-fuzz),
#                                   TAVRIN_FUZZ_RUNS (run each target this many executions
#                                   instead, however long it takes: make fuzz-long)
set -eu

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVRIN_FUZZ_BUILD:-$root/build-fuzz}
jobs=$(nproc 2>/dev/null || echo 2)
generator=""
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"

# Coverage and sanitizers for the driver core as well as the targets; the libstdc++ assertions
# bound-check the driver's std::array indexing.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
flags="$flags -fno-omit-frame-pointer -g -D_GLIBCXX_ASSERTIONS"

mkdir -p "$build"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" $generator -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DTAVRIN_FUZZ=ON -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_WERROR="${TAVRIN_WERROR:-OFF}" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 2; }
cmake --build "$build" --target tavrin_fuzzers -j "$jobs"

if [ -n "${TAVRIN_FUZZ_RUNS:-}" ]; then
    limit="-runs=$TAVRIN_FUZZ_RUNS"
    what="$TAVRIN_FUZZ_RUNS runs"
else
    limit="-max_total_time=$seconds"
    what="${seconds}s"
fi

rm -rf "$build/findings"
mkdir -p "$build/findings"
# The targets run side by side, each on its own corpus: new inputs go to the build folder, the
# committed seeds stay as they are.
targets="answer meas_read api reading network recording collector stored"
for target in $targets; do
    mkdir -p "$build/corpus/$target"
    # shellcheck disable=SC2086
    "$build/fuzz/tavrin_fuzz_$target" $limit -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
        "$build/corpus/$target" "$root/fuzz/corpus/$target" >"$build/$target.log" 2>&1 &
    eval "pid_$target=$!"
done

status=0
for target in $targets; do
    echo "== fuzz $target for $what"
    if eval "wait \$pid_$target"; then
        grep -E '^stat::(number_of_executed_units|new_units_added)|^Done' "$build/$target.log" || true
    else
        status=1
        tail -n 60 "$build/$target.log"
        echo "FINDING in $target; replay with: $build/fuzz/tavrin_fuzz_$target $build/findings/$target-*"
    fi
done
exit $status
