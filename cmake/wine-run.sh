#!/bin/sh
# Runs a Windows program under Wine in the build's private prefix (first argument), made on
# first use; the remaining arguments are the program and its arguments.
#
# The prefix maps COM1..COM8 through the registry to links in $WINEPREFIX/ports/com<n>, which the
# tests point at pseudo-terminals. Wine re-creates dosdevices/com<n> each time it starts and
# would hand the low numbers to the machine's own /dev/ttyS*; with the registry entries those
# move to COM9 and above, and our links stay.
set -e
prefix=$1
shift
export WINEPREFIX="${TAVRIN_WINEPREFIX:-$prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko: nothing here needs them, and they cannot be fetched.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY

make_prefix() {
    WINEARCH=win32 wineboot --init >/dev/null 2>&1
    mkdir -p "$WINEPREFIX/ports"
    {
        printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
        for n in 1 2 3 4 5 6 7 8; do
            printf '"COM%d"="%s"\r\n' "$n" "$WINEPREFIX/ports/com$n"
        done
    } >"$WINEPREFIX/ports.reg"
    wine regedit /S "$WINEPREFIX/ports.reg" >/dev/null 2>&1
    wineserver -w
    for n in 1 2 3 4 5 6 7 8; do
        ln -sfn "$WINEPREFIX/ports/com$n" "$WINEPREFIX/dosdevices/com$n"
    done
    touch "$WINEPREFIX/.tavrin-ready"
}

if [ ! -f "$WINEPREFIX/.tavrin-ready" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        [ -f "$WINEPREFIX/.tavrin-ready" ] || make_prefix
    ) 9>"$WINEPREFIX.lock"
fi
[ $# -eq 0 ] && exit 0
exec wine "$@"
