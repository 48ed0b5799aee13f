#!/bin/sh
# Writes the man page of a program from its own --help and --version through help2man; the
# --help of each SUBCOMMAND becomes a part of the section COMMANDS. The page is gzipped (-n: no
# name or time stamp inside, so two builds give the same bytes).
#   cmake/manpage.sh HELP2MAN PROGRAM "ONE-LINE DESCRIPTION" "SEE ALSO" OUT.1.gz [SUBCOMMAND...]
set -eu
help2man=$1 program=$2 description=$3 see_also=$4 out=$5
shift 5
include=$out.h2m
page=${out%.gz}

# roff: a backslash is written \e, a line that starts with . or ' is protected by \&.
roff_lines() { sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"; }

{
    if [ $# -gt 0 ]; then
        echo "[COMMANDS]"
        for sub in "$@"; do
            echo ".SS \"$sub\""
            echo ".nf"
            "$program" "$sub" --help | roff_lines
            echo ".fi"
        done
    fi
    echo "[SEE ALSO]"
    echo "$see_also"
} >"$include"

"$help2man" --no-info --no-discard-stderr --name="$description" --include="$include" \
    --output="$page" "$program"
gzip -9nf "$page"
rm -f "$include"
