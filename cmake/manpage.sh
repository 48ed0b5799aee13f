#!/bin/sh
# Writes the man page of a program from its own --help and --version through help2man; the
# --help of each SUBCOMMAND becomes a part of the section COMMANDS (cmake/help2roff.awk), and the
# sections of EXTRA (help2man's include format) follow; a line of EXTRA that starts with @fleet@
# is kept only when collect is among the subcommands. The page is gzipped (-n: no name or time
# stamp inside, so two builds give the same bytes).
#   cmake/manpage.sh HELP2MAN PROGRAM "ONE-LINE DESCRIPTION" "SEE ALSO" EXTRA OUT.1.gz [SUBCOMMAND...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
help2man=$1 program=$2 description=$3 see_also=$4 extra=$5 out=$6
shift 6
include=$out.h2m
page=${out%.gz}

fleet=0
for sub in "$@"; do [ "$sub" = collect ] && fleet=1; done

{
    if [ $# -gt 0 ]; then
        echo "[COMMANDS]"
        for sub in "$@"; do
            echo ".SS \"$sub\""
            "$program" "$sub" --help | awk -f "$here/help2roff.awk"
        done
    fi
    if [ "$fleet" = 1 ]; then
        sed 's/^@fleet@//' "$extra"
    else
        grep -v '^@fleet@' "$extra"
    fi
    echo "[SEE ALSO]"
    echo "$see_also"
} >"$include"

"$help2man" --no-info --no-discard-stderr --name="$description" --include="$include" \
    --output="$page" "$program"
gzip -9nf "$page"
rm -f "$include"
