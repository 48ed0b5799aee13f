#!/usr/bin/env bash
# Builds the Debian packages (libtavrin1, libtavrin-dev, tavrin-tools with the fleet,
# python3-tavrin) as Debian builds its own: with dpkg-buildflags' flags, all hardening on. The
# flags are read here, after deps.sh has installed dpkg-dev, and a build without them stops
# before it starts. The .deb files land in DIST (default dist/).
#   scripts/debian-packages.sh [BUILD_DIR [DIST]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-deb}
dist=${2:-$root/dist}
jobs=${JOBS:-$(nproc)}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

flags() {
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" || {
        echo "debian-packages.sh: dpkg-buildflags --get $1 failed (Debian package dpkg-dev):" \
             "no packages are built without Debian's flags" >&2
        exit 1
    }
}
cppflags=$(flags CPPFLAGS)
cflags=$(flags CFLAGS)
cxxflags=$(flags CXXFLAGS)
ldflags=$(flags LDFLAGS)
for wanted in "$cflags:-fstack-protector" "$cxxflags:-fstack-protector" \
              "$cppflags:-D_FORTIFY_SOURCE=" "$ldflags:-z,relro" "$ldflags:-z,now"; do
    if [[ "${wanted%:*}" != *"${wanted##*:}"* ]]; then
        echo "debian-packages.sh: dpkg-buildflags gives no ${wanted##*:}: no packages are" \
             "built without Debian's hardening" >&2
        exit 1
    fi
done

cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_WERROR="${TAVRIN_WERROR:-OFF}" -DTAVRIN_BUILD_TESTS=OFF \
    -DTAVRIN_BUILD_BENCH=OFF -DTAVRIN_BUILD_FUZZ=OFF -DTAVRIN_BUILD_PYTHON=OFF \
    -DTAVRIN_BUILD_DOCS=ON -DTAVRIN_BUILD_FLEET=ON -DTAVRIN_POSTGRESQL=ON -DTAVRIN_INSTALL_PYTHON=ON \
    -DCMAKE_C_FLAGS="$cppflags $cflags" -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"
cmake --build "$build" -j "$jobs"
rm -rf "$build/packages"
(cd "$build" && cpack)
mkdir -p "$dist"
rm -f "$dist"/*.deb
cp "$build"/packages/*.deb "$dist/"
ls "$dist"/*.deb
