#!/bin/sh
# Remakes tests/golden/*.trace after an intended change of what the driver sends: builds the
# golden test program and runs every case against the simulated meter with the recorder on.
# Review the difference (git diff tests/golden) before committing it.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j8 --target tavrin_golden_tests
"$build/tests/golden/tavrin_golden_tests" --make "$here/tests/golden"
