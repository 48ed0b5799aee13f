#!/usr/bin/env bash
# The Windows part of the test run: cross-builds tavrin.dll and its tests with mingw-w64 (i686)
# in its own folder and runs them under Wine, one at a time. The simulator for the end-to-end
# tests runs on the Linux side: TAVRIN_SIM names its program, or this builds it natively.
#   tests/windows/run.sh                 build folder build-windows
#   TAVRIN_WINDOWS_BUILD=DIR TAVRIN_SIM=PROGRAM tests/windows/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TAVRIN_WINDOWS_BUILD:-$root/build-windows}
jobs=${JOBS:-$(nproc)}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
started=$(date +%s)

sim=${TAVRIN_SIM:-}
if [ -z "$sim" ]; then
    if [ ! -f "$build/native/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$build/native" "${generator[@]}" -DTAVRIN_BUILD_TESTS=OFF >/dev/null
    fi
    cmake --build "$build/native" --target tavrin-sim -j "$jobs"
    sim=$build/native/sim/tavrin-sim
fi

# One configure with the simulator named: its messages are those of the build that runs.
toolchain=()
[ -f "$build/CMakeCache.txt" ] || toolchain=("${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake")
cmake -S "$root" -B "$build" "${toolchain[@]}" -DTAVRIN_SIM_PROGRAM="$sim" \
    -DTAVRIN_WERROR="${TAVRIN_WERROR:-OFF}"
cmake --build "$build" -j "$jobs"

# The prefix is made once (about ten seconds), before any test's clock runs.
"$root/cmake/wine-run.sh" "$build/wine-prefix"
(cd "$build" && ctest -j1 --output-on-failure)
echo "Windows part: $(($(date +%s) - started)) s"
