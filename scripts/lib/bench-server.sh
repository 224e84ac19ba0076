# Sourced by the benchmark scripts.
#
#   bench_figure KEY VALUE
#
# Appends "KEY VALUE" to the file named by BENCH_FIGURES, when it is set: how
# scripts/bench-all.sh collects the figures of each script for its one table.
bench_figure() {
    if [[ -n ${BENCH_FIGURES:-} ]]; then printf '%s %s\n' "$1" "$2" >> "$BENCH_FIGURES"; fi
}
#
#   bench_workspace NAME
#
# Sets `work` to a new temporary folder, and on exit stops the server started
# below, if any, and removes the folder.
bench_workspace() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/rovak-bench-$1.XXXXXX")
    server_pid=
    trap bench_cleanup EXIT
}
bench_cleanup() {
    if [[ -n $server_pid ]]; then kill "$server_pid" 2> /dev/null || true; wait "$server_pid" 2> /dev/null || true; fi
    rm -rf "$work"
}

#   start_bench_server SERVER MAX_BODY [DB]
#
# Starts SERVER (a rovak-server binary) on a free loopback port with one account
# "bench", its database (DB, by default an SQLite file) and output in $work/server,
# and sets server_pid, password and url, after one authenticated request. The
# caller stops it (kill "$server_pid") when it is done.
start_bench_server() {
    local server=$1 max_body=$2
    local db=${3:-$work/server/rovak-server.db}
    password=bench-secret
    mkdir -p "$work/server"
    rm -f "$work/server/port"
    printf '%s\n' "$password" | "$server" account add bench --db "$db" > /dev/null
    "$server" serve --listen 127.0.0.1:0 --db "$db" --max-body "$max_body" \
        --port-file "$work/server/port" > "$work/server/out" 2> "$work/server/log" &
    server_pid=$!
    local port=
    for _ in $(seq 200); do
        [[ -f $work/server/port ]] && port=$(< "$work/server/port")
        [[ -n $port ]] && break
        kill -0 "$server_pid" 2> /dev/null || { cat "$work/server/log" >&2; exit 1; }
        sleep 0.05
    done
    [[ -n $port ]] || { echo "rovak-server did not report its port" >&2; exit 1; }
    url=http://127.0.0.1:$port
    # The server derives the account's password key once per process (deliberately slow,
    # about a second): a first request pays for it here, so that no timed run does.
    curl -sf -u "bench:$password" -o /dev/null "$url/api/v1/videojocs" || true
}
