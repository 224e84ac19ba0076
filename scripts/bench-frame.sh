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

# shellcheck source=scripts/lib/bench-server.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/bench-server.sh"
bench_workspace frame

start_bench_server "$server" $(( (mib << 20) * 4 + (64 << 20) ))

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
