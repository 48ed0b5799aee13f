#!/bin/sh
# Runs a Windows program under Wine in the build's private prefix (first argument), made on
# first use; the remaining arguments are the program and its arguments.
set -e
prefix=$1
shift
export WINEPREFIX="${TAVRIN_WINEPREFIX:-$prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko: nothing here needs them, and fetching them is not possible.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            WINEARCH=win32 wineboot --init >/dev/null 2>&1
            wineserver -w
        fi
    ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
