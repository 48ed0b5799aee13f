# What the scripts that run Windows programs under Wine against simulated meters share. Sourced
# with prefix and wine_run set: makes the Wine prefix (and its ports/com<n> links) if missing,
# a work folder, and on exit ends the Wine server and every PID in pids, removes the COM links
# named in links and the work folder.
#   . wine_kit.sh
export WINEPREFIX=$prefix WINEDEBUG=-all

"$wine_run" "$prefix"
ports=$prefix/ports
work=$(mktemp -d)
pids=()
links=()

stop() {
    # Wine's server stops before the lines close: a closing pty would hang up its session.
    wineserver -k 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for link in "${links[@]}"; do rm -f "$ports/$link"; done
    rm -rf "$work"
}
trap stop EXIT

# Ends the script with the reason and every log in the work folder.
fail() {
    echo "FAILED: $*" >&2
    for log in "$work"/*.log; do
        [ -e "$log" ] || continue
        echo "--- $log:" >&2
        cat "$log" >&2
    done
    exit 1
}

wait_for() {  # path: a simulator's pty link
    for _ in $(seq 100); do
        [ -e "$1" ] && return 0
        sleep 0.05
    done
    fail "$1 did not appear"
}

listening() {  # port: listens on 127.0.0.1
    grep -q "0100007F:$(printf '%04X' "$1") 00000000:0000 0A" /proc/net/tcp
}

wait_listening() {  # port...: until every one listens, or fail
    for _ in $(seq 200); do
        local all=1
        local port
        for port in "$@"; do listening "$port" || all=0; done
        [ "$all" = 1 ] && return 0
        sleep 0.05
    done
    fail "ser2net does not listen on $*"
}

free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 40000))
        listening "$port" || { echo "$port"; return; }
    done
}
