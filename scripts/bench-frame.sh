#!/usr/bin/env bash
# Longest frame of the desktop window while a large save synchronises: the
# window's frame driver and its command worker (rovak_frame_bench, no display
# needed) against a real rovak-server on loopback, first uploading a new save
# of --mib MiB, then downloading it into an empty folder of a second machine.
#
#   bash scripts/bench-frame.sh [--build DIR] [--mib N]
#
# Needs a build with the window and the benchmarks:
#   cmake --build DIR --target rovak_frame_bench rovak-server
# Goal: the longest frame under 50 ms in both directions.
set -euo pipefail

build=build
mib=100
while [[ $# -gt 0 ]]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    -h | --help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

bench=$(realpath "$build/rovak_frame_bench")
server=$(realpath "$build/rovak-server")
for tool in "$bench" "$server"; do
    [[ -x $tool ]] || { echo "missing $tool: cmake --build $build --target rovak_frame_bench rovak-server" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rovak-bench-frame.XXXXXX")
server_pid=
cleanup() {
    if [[ -n $server_pid ]]; then kill "$server_pid" 2> /dev/null || true; wait "$server_pid" 2> /dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

password=bench-secret
db=$work/server/rovak-server.db
mkdir -p "$work/server"
printf '%s\n' "$password" | "$server" account add bench --db "$db" > /dev/null
max_body=$(( (mib << 20) * 4 + (64 << 20) ))
"$server" serve --listen 127.0.0.1:0 --db "$db" --max-body "$max_body" \
    > "$work/server/out" 2> "$work/server/log" &
server_pid=$!
port=
for _ in $(seq 200); do
    port=$(sed -n 's/^rovak-server: escoltant a 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server/out" | head -n 1)
    [[ -n $port ]] && break
    kill -0 "$server_pid" 2> /dev/null || { cat "$work/server/log" >&2; exit 1; }
    sleep 0.05
done
[[ -n $port ]] || { echo "rovak-server did not report its port" >&2; exit 1; }
url=http://127.0.0.1:$port

# machine NAME: a configuration enabling the folder Gran of that machine.
machine() {
    local dir=$work/$1
    mkdir -p "$dir/Gran"
    printf '[server]\nurl = "%s"\nusuari = "bench"\ncontrasenya = "%s"\n\n[videojocs_habilitats]\n' "$url" "$password" \
        > "$dir/config.toml"
    printf '\n[[videojocs_habilitats.list]]\nnom = "Gran"\npath = "%s"\npartides_guardades = []\n' "$dir/Gran" \
        >> "$dir/config.toml"
}

machine primera
head -c "$((mib << 20))" /dev/urandom > "$work/primera/Gran/partida.sav"
machine segona

echo "== upload of a new ${mib} MiB save"
"$bench" "$work/primera/config.toml" | grep -v '^REQUEST'
echo
echo "== download of it into an empty folder"
"$bench" "$work/segona/config.toml" | grep -v '^REQUEST'
cmp -s "$work/primera/Gran/partida.sav" "$work/segona/Gran/partida.sav" || { echo "the downloaded save differs" >&2; exit 1; }
