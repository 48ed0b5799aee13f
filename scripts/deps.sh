#!/usr/bin/env bash
# Installs what the build and the tests need and the machine lacks (Debian packages). As root it
# installs them with apt-get; otherwise it names them and stops.
set -euo pipefail

want_windows=${TAVRIN_WINDOWS:-1}

native=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
        socat strace wine64-tools python3 python3-pytest pkgconf ser2net
        clang libclang-rt-14-dev)
# The Windows SDK: dlltool (binutils-mingw-w64-i686, with the compiler), llvm-dlltool,
# llvm-readobj and llvm-nm (llvm), lld for the example's link against tavrin.lib, unzip.
windows=(g++-mingw-w64-i686 mingw-w64-tools wine wine32:i386 llvm lld unzip)

missing=()
for pkg in "${native[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ "$want_windows" = 1 ]; then
  for pkg in "${windows[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo dpkg --add-architecture i386 && sudo apt-get update && sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}" >&2
if [[ " ${missing[*]} " == *":i386 "* ]]; then
  dpkg --add-architecture i386
fi
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
