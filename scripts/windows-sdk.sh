#!/usr/bin/env bash
# Builds the Windows SDK zip: a Release cross build of tavrin.dll with mingw-w64 (i686) without
# tests, then CPack's ZIP generator. The zip lands in DIST (default dist/).
#   scripts/windows-sdk.sh [BUILD_DIR [DIST]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows-sdk}
dist=${2:-$root/dist}
jobs=${JOBS:-$(nproc)}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" "${generator[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DTAVRIN_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs"
# Zip entries hold local times: UTC makes them the same wherever the zip is built. CPack does not
# fail when a script of its fails, so its log is read for errors.
(cd "$build" && TZ=UTC0 cpack --config CPackConfig.cmake) >"$build/cpack.log" 2>&1 || {
    cat "$build/cpack.log" >&2
    exit 1
}
if grep -q "Error" "$build/cpack.log"; then
    cat "$build/cpack.log" >&2
    exit 1
fi
mkdir -p "$dist"
zip=$(cd "$build" && ls tavrin-*-win32.zip)
cp "$build/$zip" "$dist/$zip"
echo "$dist/$zip"
