#!/bin/sh
# The builds that must need little:
# - a project that takes tavrin in with add_subdirectory gets the library alone, and builds it
#   with nothing but a compiler and CMake (GoogleTest, Google Benchmark, CLI11, Doxygen and Python
#   are hidden from CMake, so asking for any of them fails the configure);
# - make demo's configure asks for CLI11 and nothing the tests need (what scripts/deps.sh demo
#   installs).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
generator=""
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"

mkdir "$tmp/app"
cat >"$tmp/app/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.21)
project(app C)
add_subdirectory("$root" tavrin)
add_executable(app app.c)
target_link_libraries(app PRIVATE tavrin)
CMAKE
cat >"$tmp/app/app.c" <<'C'
#include <tavrin.h>
int main(void) { return tavrin_close(1) == TAVRIN_ERR_NOT_OPEN ? 0 : 1; }
C

hidden=""
for package in GTest benchmark CLI11 Doxygen Python3 Threads; do
    hidden="$hidden -DCMAKE_DISABLE_FIND_PACKAGE_$package=ON"
done
# shellcheck disable=SC2086
cmake -S "$tmp/app" -B "$tmp/build" $generator $hidden -DTAVRIN_WERROR=${TAVRIN_WERROR:-OFF} \
    >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp/build" -j "$(nproc)" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
"$tmp/build/app"

built=$(cd "$tmp/build" && find . -type f \( -name 'tavrin*' -o -name '*.so*' -o -name app \) \
    -perm -u+x | sort | tr '\n' ' ')
case $built in
    *tavrin-sim*|*tavrin_tool*|*test*|*bench*|*fuzz*)
        echo "library-only build made more than the library: $built"; exit 1 ;;
esac
echo "library-only build: $built(only the library and the program that uses it)"

# make demo's configure, with the options the Makefile gives it: it looks for no man page writer
# and no Python build front end, and its output names no package to install.
demo_options=$(make -s -C "$root" --no-print-directory print-demo-options)
# shellcheck disable=SC2086
cmake -S "$root" -B "$tmp/demo" $generator $demo_options \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON \
    >"$tmp/demo.log" 2>&1 || { cat "$tmp/demo.log"; exit 1; }
grep -q "tavrin_tool" "$tmp/demo/build.ninja" 2>/dev/null || grep -q "tavrin_tool" "$tmp/demo/Makefile"
if grep -i "install\|not found\|could not find" "$tmp/demo.log" ||
    grep -E "^TAVRIN_(HELP2MAN|WHEEL_PYTHON):" "$tmp/demo/CMakeCache.txt"; then
    echo "make demo's configure names packages the demo does not need"; exit 1
fi
echo "make demo's configure: needs CLI11 and nothing of the tests, and names no other package"

# ctest in a build folder without tests fails and says why (it does not pass on nothing).
if ctest --test-dir "$tmp/demo" --output-on-failure >"$tmp/ctest.log" 2>&1; then
    cat "$tmp/ctest.log"; echo "ctest passed in a build folder that has no tests"; exit 1
fi
grep -q "configured with TAVRIN_BUILD_TESTS=OFF" "$tmp/ctest.log" || { cat "$tmp/ctest.log"; exit 1; }
echo "ctest in make demo's build folder fails: it has no tests"
