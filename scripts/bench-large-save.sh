#!/usr/bin/env bash
# A save of several GiB goes up to a real rovak-server on loopback and comes back,
# as its bytes alone (PUT and GET of .../contingut with curl), on each backend: an
# SQLite file, and a PostgreSQL cluster of the script's own. The save must come
# back intact. Reports, per backend and size, the time each way, the server's
# peak resident memory (VmHWM) over the whole run and the bytes the server
# process wrote to storage (write_bytes of /proc/PID/io; PostgreSQL's own
# writes, made by its processes, are not in it).
#
#   bash scripts/bench-large-save.sh [--build DIR] [--gib "1 4 8"] [--backend sqlite|postgres|both]
set -euo pipefail

build=build
sizes="1 4 8"
backends="sqlite postgres"
while [[ $# -gt 0 ]]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --gib) sizes=$2; shift 2 ;;
    --backend) [[ $2 == both ]] && backends="sqlite postgres" || backends=$2; shift 2 ;;
    -h | --help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

server=$(realpath "$build/rovak-server")
[[ -x $server ]] || { echo "missing $server: build it first (cmake --build $build --target rovak-server)" >&2; exit 1; }
for tool in curl openssl; do
    command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done

# shellcheck source=scripts/lib/bench-server.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/bench-server.sh"
bench_workspace large-save
pg_bin= pg_data= pg_port=
stop_postgres() {
    if [[ -n $pg_data && -f $pg_data/postmaster.pid ]]; then
        as_postgres "$pg_bin/pg_ctl" -D "$pg_data" -m immediate stop > /dev/null 2>&1 || true
    fi
}
trap 'stop_postgres; bench_cleanup' EXIT

as_postgres() {
    if [[ $(id -u) == 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# A throwaway cluster with the server's default durability (fsync on), on a free port.
start_postgres() {
    pg_bin=$(find /usr/lib/postgresql -maxdepth 2 -name bin -type d | sort -V | tail -1)
    [[ -x $pg_bin/initdb ]] || { echo "PostgreSQL is not installed: skipping it" >&2; return 1; }
    pg_data=$work/pg
    mkdir -p "$pg_data"
    [[ $(id -u) == 0 ]] && chown postgres "$work" "$pg_data"
    chmod 755 "$work"
    as_postgres "$pg_bin/initdb" -D "$pg_data" -U postgres -A trust > /dev/null
    pg_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    as_postgres "$pg_bin/pg_ctl" -D "$pg_data" -w -l "$pg_data/log" \
        -o "-p $pg_port -k $pg_data -c listen_addresses=127.0.0.1" start > /dev/null
    as_postgres "$pg_bin/createdb" -h 127.0.0.1 -p "$pg_port" -U postgres rovak
}

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
field() { sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status" | awk '{print $1}'; }
written() { sed -n 's/^write_bytes: //p' "/proc/$1/io"; }

echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs); load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-9s %5s %9s %9s %9s %9s %11s %11s  %s\n' backend GiB "up s" "up MB/s" "down s" "down MB/s" "peak MiB" "written GiB" intact

mkdir -p "$work/data"
for gib in $sizes; do
    save=$work/data/save-$gib
    # Pseudo-random, so that nothing on the way compresses it: a cipher's stream is faster to
    # make than /dev/urandom's.
    # (The cipher is stopped by the pipe closing once enough is taken.)
    { openssl enc -aes-128-ctr -nosalt -pass pass:rovak -in /dev/zero 2> /dev/null || true; } |
        head -c $((gib << 30)) > "$save"
    sum=$(openssl dgst -sha256 -r "$save" | cut -d' ' -f1)
    for backend in $backends; do
        case $backend in
        sqlite) db=$work/server/rovak-server.db; rm -rf "$work/server" ;;
        postgres)
            if [[ -z $pg_port ]]; then start_postgres || continue; fi
            as_postgres "$pg_bin/dropdb" -h 127.0.0.1 -p "$pg_port" -U postgres rovak
            as_postgres "$pg_bin/createdb" -h 127.0.0.1 -p "$pg_port" -U postgres rovak
            db="postgresql://postgres@127.0.0.1:$pg_port/rovak" ;;
        *) echo "unknown backend: $backend" >&2; exit 2 ;;
        esac
        start_bench_server "$server" $(((gib + 1) << 30)) "$db"
        path=$url/api/v1/videojocs/Bench/partides/gran.sav/contingut
        w0=$(written "$server_pid")
        t0=$(now)
        code=$(curl -s -o "$work/answer" -w '%{http_code}' -u "bench:$password" -X PUT -T "$save" \
            -H 'Content-Type: application/octet-stream' -H "X-Rovak-Hash: $sum" "$path")
        t1=$(now)
        [[ $code == 20[01] ]] || { echo "upload answered $code: $(cat "$work/answer")" >&2; exit 1; }
        w1=$(written "$server_pid")
        t2=$(now)
        curl -sf -u "bench:$password" -H 'Accept: application/octet-stream' -o "$work/data/back" "$path"
        t3=$(now)
        back=$(openssl dgst -sha256 -r "$work/data/back" | cut -d' ' -f1)
        rm -f "$work/data/back"
        peak=$(field "$server_pid" VmHWM)
        intact=no
        [[ $back == "$sum" ]] && intact=yes
        mb=$((gib << 30))
        printf '%-9s %5s %9s %9s %9s %9s %11s %11s  %s\n' "$backend" "$gib" \
            "$(calc "$t1 - $t0")" "$(calc "$mb / ($t1 - $t0) / 1e6" 0)" \
            "$(calc "$t3 - $t2")" "$(calc "$mb / ($t3 - $t2) / 1e6" 0)" \
            "$(calc "$peak / 1024" 1)" "$(calc "($w1 - $w0) / 1073741824")" "$intact"
        kill "$server_pid"; wait "$server_pid" 2> /dev/null || true; server_pid=
        [[ $intact == yes ]] || exit 1
    done
    rm -f "$save"
done
