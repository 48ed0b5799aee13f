#!/bin/sh
# Builds measure.exe with 32-bit MinGW-w64 against the SDK's import library libtavrin.dll.a and
# puts tavrin.dll beside it. Run it from anywhere; CC names another compiler (in an MSYS2
# MINGW32 shell: CC=gcc).
set -e
sdk=$(cd "$(dirname "$0")/.." && pwd)
cd "$sdk"
${CC:-i686-w64-mingw32-gcc} -Wall -Wextra -Werror -Iinclude -o examples/measure.exe examples/measure.c -Llib -ltavrin
cp bin/tavrin.dll examples/
