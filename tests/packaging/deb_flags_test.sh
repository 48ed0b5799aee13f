#!/bin/sh
# make deb builds with Debian's hardening flags or not at all: with a dpkg-buildflags that gives
# nothing (as on a machine where make read them before dpkg-dev was there), it stops before
# building and leaves no package.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/dpkg-buildflags"
chmod +x "$tmp/bin/dpkg-buildflags"
if PATH="$tmp/bin:$PATH" make -C "$root" --no-print-directory deb DEB_BUILD="$tmp/build" \
    DIST="$tmp/dist" >"$tmp/log" 2>&1; then
    cat "$tmp/log"
    echo "deb_flags_test: make deb succeeded without hardening flags"
    exit 1
fi
if ls "$tmp"/dist/*.deb >/dev/null 2>&1 || [ -e "$tmp/build/CMakeCache.txt" ]; then
    cat "$tmp/log"
    echo "deb_flags_test: make deb configured or packaged without hardening flags"
    exit 1
fi
grep -q "no packages are built without Debian's hardening" "$tmp/log" || {
    cat "$tmp/log"
    echo "deb_flags_test: make deb did not say why it stopped"
    exit 1
}
echo "deb_flags_test: make deb refuses to build without Debian's hardening flags"
