#!/usr/bin/env bash
# Installs the Debian packages a task needs and the machine lacks. As root it installs them with
# apt-get; otherwise it names them and stops. Needs nothing but bash and dpkg, so on a fresh
# Debian it is the first command to run (it installs make as well).
#   scripts/deps.sh demo      the library, the tool and the simulator (make demo)
#   scripts/deps.sh package   demo, and what builds and checks the .deb, the wheel and the docs
#   scripts/deps.sh test      everything make test runs (the default)
# TAVRIN_WINDOWS=0 leaves out Wine and MinGW.
set -euo pipefail

profile=${1:-test}
want_windows=${TAVRIN_WINDOWS:-1}

demo=(make g++ cmake ninja-build libcli11-dev)
package=(help2man doxygen lintian dpkg-dev file fakeroot bash-completion man-db pkgconf
         python3 python3-build python3-setuptools python3-wheel python3-venv)
# The fleet (TAVRIN_BUILD_FLEET): the MQTT client and SQLite libraries, and the broker, its
# clients and openssl (certificates for mqtts://) that its tests run.
native=(libgtest-dev libgmock-dev libbenchmark-dev socat strace wine64-tools python3-pytest
        python3-pymeasure python3-matplotlib ser2net clang libclang-rt-14-dev valgrind
        chromium chromium-driver python3-selenium  # the panel's page in a real browser
        libmosquitto-dev libsqlite3-dev mosquitto mosquitto-clients openssl)
# The Windows SDK: dlltool (binutils-mingw-w64-i686, with the compiler), llvm-dlltool,
# llvm-readobj and llvm-nm (llvm), lld for the example's link against tavrin.lib, unzip.
windows=(g++-mingw-w64-i686 mingw-w64-tools wine wine32:i386 llvm lld unzip)

case $profile in
    demo) wanted=("${demo[@]}") ;;
    package) wanted=("${demo[@]}" "${package[@]}") ;;
    test)
        wanted=("${demo[@]}" "${package[@]}" "${native[@]}")
        [ "$want_windows" = 1 ] && wanted+=("${windows[@]}")
        ;;
    *) echo "usage: $0 [demo|package|test]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

i386=""
[[ " ${missing[*]} " == *":i386 "* ]] && i386="dpkg --add-architecture i386 && "
if [ "$(id -u)" != 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root: ${i386}apt-get update && apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "Installing: ${missing[*]}" >&2
[ -n "$i386" ] && dpkg --add-architecture i386
apt-get update -q
# The demo and the packages take what they name; the tests keep Wine's recommendations.
lean=()
[ "$profile" != test ] && lean=(--no-install-recommends)
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${lean[@]}" "${missing[@]}"
