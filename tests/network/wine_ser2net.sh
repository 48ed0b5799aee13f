#!/usr/bin/env bash
# End to end under Wine through ser2net: two simulated meters on ptys (Linux side), ser2net on
# 127.0.0.1 with a private configuration and free ports, a raw accepter in front of one and an
# RFC 2217 accepter in front of the other, then the Windows host against tavrin.dll with
# TAVRIN_COM1 and TAVRIN_COM2 naming them. Everything it started is ended by its PID.
#   wine_ser2net.sh SIM SER2NET WINE_RUN PREFIX HOST [gtest arguments]
set -euo pipefail
sim=$1 ser2net=$2 wine_run=$3 prefix=$4 host=$5
shift 5
. "$(dirname "$0")/../windows/wine_kit.sh"

for n in 1 2; do
    "$sim" --link "$work/meter$n" --resistance 0.012345 >/dev/null 2>"$work/meter$n.log" &
    pids+=($!)
done
for n in 1 2; do
    wait_for "$work/meter$n"
done

raw=$(free_port)
rfc=$(free_port)
while [ "$rfc" = "$raw" ]; do rfc=$(free_port); done
cat >"$work/ser2net.yaml" <<YAML
%YAML 1.1
---
connection: &raw
  accepter: tcp,127.0.0.1,$raw
  connector: serialdev,$(readlink -f "$work/meter1"),9600n81,local
connection: &rfc
  accepter: telnet(rfc2217),tcp,127.0.0.1,$rfc
  connector: serialdev,$(readlink -f "$work/meter2"),9600n81,local
YAML
"$ser2net" -n -u -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >"$work/ser2net.log" 2>&1 &
pids+=($!)
wait_listening "$raw" "$rfc"

export TAVRIN_COM1=tcp://127.0.0.1:$raw TAVRIN_COM2=rfc2217://127.0.0.1:$rfc
"$wine_run" "$prefix" "$host" "$@"
