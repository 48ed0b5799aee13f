#!/usr/bin/env bash
# The Windows SDK zip as `make windows` makes it, for the SDK tests: a fresh Release cross build
# of its own, without tests, in DIR.
#   sdk.sh build DIR   builds DIR/dist/<zip> in DIR/build and unpacks it into DIR/unpacked
#   sdk.sh again DIR   builds it once more from nothing in DIR/again, another folder, and
#                      compares the two zips byte for byte
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
what=$1 dir=$2
export JOBS=${JOBS:-4}
case $what in
build)
    rm -rf "$dir/build" "$dir/dist" "$dir/unpacked"
    zip=$("$root/scripts/windows-sdk.sh" "$dir/build" "$dir/dist" | tail -n 1)
    mkdir -p "$dir/unpacked"
    unzip -q "$zip" -d "$dir/unpacked"
    echo "$zip"
    ;;
again)
    first=$(ls "$dir"/dist/tavrin-*-win32.zip)
    rm -rf "$dir/again"
    second=$("$root/scripts/windows-sdk.sh" "$dir/again/build" "$dir/again/dist" | tail -n 1)
    if ! cmp "$first" "$second"; then
        echo "two builds of the same sources gave different zips" >&2
        exit 1
    fi
    echo "$(basename "$first"): the same $(stat -c %s "$first") bytes from both builds"
    echo "sha256 $(sha256sum <"$first" | cut -d' ' -f1)"
    ;;
*)
    echo "usage: sdk.sh build|again DIR" >&2
    exit 2
    ;;
esac
