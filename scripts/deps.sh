#!/usr/bin/env bash
# Installs the Debian packages a task needs and the machine lacks. As root it installs them with
# apt-get; otherwise it names them and stops. Needs nothing but bash and dpkg, so on a fresh
# Debian it is the first command to run (it installs make as well).
#   scripts/deps.sh demo      the library, the tool and the simulator (make demo)
#   scripts/deps.sh deb       demo, and what builds and checks the .deb files (make deb)
#   scripts/deps.sh wheel     demo, and what builds the wheel (make wheel)
#   scripts/deps.sh docs      demo, and Doxygen (make docs)
#   scripts/deps.sh windows   the cross compiler and the tools of the Windows SDK (make windows)
#   scripts/deps.sh package   deb, wheel and docs together
#   scripts/deps.sh test      everything make test runs (the default)
#   scripts/deps.sh --dry-run PROFILE   what it would install and how much that is; changes nothing
# TAVRIN_WINDOWS=0 leaves Wine and MinGW out of the test profile.
#
# No service that it brings in runs or starts at boot: the packages' services (mosquitto,
# postgresql, ser2net, avahi-daemon, ...) are not started while they install, and each one that this run
# installed is disabled afterwards. The tests start the servers they need themselves.
set -euo pipefail

dry_run=0
if [ "${1:-}" = --dry-run ]; then
    dry_run=1
    shift
fi
profile=${1:-test}
want_windows=${TAVRIN_WINDOWS:-1}

demo=(make g++ cmake ninja-build libcli11-dev)
# The fleet (measure --publish, collect) is in the packaged tool: the MQTT client, SQLite and
# PostgreSQL's client library.
deb=(help2man doxygen lintian dpkg-dev file fakeroot bash-completion man-db pkgconf python3
     libmosquitto-dev libsqlite3-dev libpq-dev)
wheel=(python3 python3-build python3-setuptools python3-wheel python3-venv)
docs=(doxygen)
# The broker, its clients and openssl (certificates for mqtts://) that the fleet's tests run,
# and the PostgreSQL server they start on a folder of their own (postgresql-15: initdb, pg_ctl).
native=(libgtest-dev libgmock-dev libbenchmark-dev socat strace wine64-tools python3-pytest
        python3-pymeasure python3-matplotlib ser2net clang libclang-rt-14-dev valgrind
        chromium chromium-driver python3-selenium  # the panel's page in a real browser
        mosquitto mosquitto-clients openssl postgresql-15)
# The Windows SDK: the cross compiler and dlltool (binutils-mingw-w64-i686, with the compiler),
# a host compiler and python3 for the type library and the zip, llvm-dlltool, llvm-readobj and
# llvm-nm (llvm), lld for the example's link against tavrin.lib, unzip.
windows_sdk=(make g++ cmake ninja-build python3 g++-mingw-w64-i686 mingw-w64-tools llvm lld unzip)
# Running the DLL's tests.
windows_tests=(wine wine32:i386)

case $profile in
    demo) wanted=("${demo[@]}") ;;
    deb) wanted=("${demo[@]}" "${deb[@]}") ;;
    wheel) wanted=("${demo[@]}" "${wheel[@]}") ;;
    docs) wanted=("${demo[@]}" "${docs[@]}") ;;
    windows) wanted=("${windows_sdk[@]}") ;;
    package) wanted=("${demo[@]}" "${deb[@]}" "${wheel[@]}" "${docs[@]}") ;;
    test)
        wanted=("${demo[@]}" "${deb[@]}" "${wheel[@]}" "${native[@]}")
        [ "$want_windows" = 1 ] && wanted+=("${windows_sdk[@]}" "${windows_tests[@]}")
        ;;
    *) echo "usage: $0 [--dry-run] [demo|deb|wheel|docs|windows|package|test]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || [[ " ${missing[*]} " == *" $pkg "* ]] || missing+=("$pkg")
done
if [ ${#missing[@]} -eq 0 ]; then
    [ "$dry_run" = 1 ] && echo "deps.sh $profile: nothing to install"
    exit 0
fi

i386=""
[[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386 \
    && i386="dpkg --add-architecture i386 && "
# The demo and the packages take what they name; the tests keep Wine's recommendations.
lean=()
[ "$profile" != test ] && lean=(--no-install-recommends)

if [ "$dry_run" = 1 ]; then
    echo "deps.sh $profile would install: ${missing[*]}"
    [ -n "$i386" ] && echo "and first add the architecture i386 (dpkg --add-architecture i386)," \
        "which apt-get cannot count before; the i386 packages are left out below"
    counted=()
    for pkg in "${missing[@]}"; do
        [ -n "$i386" ] && [[ $pkg == *:i386 ]] && continue
        counted+=("$pkg")
    done
    # apt-get counts what it would fetch and unpack, and stops there (answering no).
    apt-get install --assume-no -o Debug::NoLocking=1 "${lean[@]}" "${counted[@]}" 2>&1 |
        grep -E "newly installed|^Need to get|^After this operation" || true
    exit 0
fi

if [ "$(id -u)" != 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root: ${i386}apt-get update && apt-get install ${lean[*]} ${missing[*]}" >&2
    exit 1
fi

installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '/^ii/ {print $2}' | sort; }

# Services the packages would start as they install are not started: a policy-rc.d that refuses
# (unless the machine has one of its own, which is left as it is).
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# scripts/deps.sh: no service starts while it installs packages.\nexit 101\n' \
        >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
fi

# Each service and socket unit, and each daemon's init script, of a package this run installed:
# stopped if it runs, and disabled.
disable_services() {
    local pkg file name disabled=()
    for pkg in "$@"; do
        while read -r file; do
            name=${file##*/}
            case $file in
                /lib/systemd/system/*.service | /lib/systemd/system/*.socket | \
                /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket)
                    [[ $name == *@.* ]] && continue  # templates are enabled per instance
                    # Only units that start of themselves (static ones wait to be asked).
                    grep -qE '^(WantedBy|RequiredBy)=' "$file" 2>/dev/null || continue
                    systemctl is-enabled --quiet "$name" 2>/dev/null || continue
                    [ -d /run/systemd/system ] && systemctl stop "$name" 2>/dev/null || true
                    # As the package's own scripts would, so that an upgrade keeps it off.
                    DPKG_MAINTSCRIPT_PACKAGE=$pkg DPKG_MAINTSCRIPT_NAME=postinst \
                        deb-systemd-helper disable "$name" >/dev/null 2>&1 || true
                    systemctl disable --quiet "$name" 2>/dev/null || true
                    disabled+=("$name")
                    ;;
                /etc/init.d/*)
                    # Daemons of the runlevels 2..5, not boot-time settings (procps's sysctl).
                    grep -q '^# Default-Start:.*[2-5]' "$file" 2>/dev/null || continue
                    compgen -G "/etc/rc[2-5].d/S??$name" >/dev/null || continue
                    [ -d /run/systemd/system ] || "$file" stop >/dev/null 2>&1 || true
                    update-rc.d "$name" disable >/dev/null 2>&1 || true
                    disabled+=("/etc/init.d/$name")
                    ;;
            esac
        done < <(dpkg-query -L "$pkg" 2>/dev/null)
    done
    [ ${#disabled[@]} -gt 0 ] && echo "deps.sh: the services these packages brought are off and" \
        "do not start at boot (the tests start their own): ${disabled[*]}" >&2
    return 0
}

echo "Installing: ${missing[*]}" >&2
[ -n "$i386" ] && echo "deps.sh: adding the architecture i386 (for wine32)" >&2 \
    && dpkg --add-architecture i386
before=$(installed_packages)
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${lean[@]}" "${missing[@]}"
mapfile -t brought < <(comm -13 <(echo "$before") <(installed_packages))
disable_services "${brought[@]}"
