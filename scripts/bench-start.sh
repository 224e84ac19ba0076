#!/usr/bin/env bash
# What a command costs before it does anything, and a synchronisation with
# nothing to do: `rovak -V`, and a no-op `rovak -s` of 1000 saves of 4 KiB
# against a real rovak-server on loopback, timed by hyperfine, next to
# `unison` finding the same folder unchanged. Also counts the shared libraries
# each program loads and times (once) the first synchronisation of the saves.
#
#   bash scripts/bench-start.sh [--build DIR] [--against DIR] [--runs N] [--small N]
#
# --against DIR times a second build (another checkout's build folder, or a
# folder holding its rovak and rovak-server) in the same sitting.
set -euo pipefail

builds=(build)
runs=40
small_count=1000
while [[ $# -gt 0 ]]; do
    case "$1" in
    --build) builds[0]=$2; shift 2 ;;
    --against) builds+=("$2"); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --small) small_count=$2; shift 2 ;;
    -h | --help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

command -v hyperfine > /dev/null || { echo "missing hyperfine (Debian: hyperfine)" >&2; exit 1; }
command -v curl > /dev/null || { echo "missing curl" >&2; exit 1; }
rovaks=()
for build in "${builds[@]}"; do
    rovak=$(realpath "$build/rovak")
    [[ -x $rovak && -x $build/rovak-server ]] ||
        { echo "missing $build/rovak or rovak-server: build them first (--target rovak rovak-server)" >&2; exit 1; }
    rovaks+=("$rovak")
done

# shellcheck source=scripts/lib/bench-server.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/bench-server.sh"
bench_workspace start

start_bench_server "$(realpath "${builds[0]}/rovak-server")" $((64 << 20))

saves=$work/a/Petites
mkdir -p "$saves"
head -c $((small_count * 4096)) /dev/urandom | split -b 4096 -a 5 -d --additional-suffix=.sav - "$saves/partida-"

# One home per build, each with a game of its own on the server, so that each
# build's first synchronisation uploads every save and every later run finds
# nothing to do.
homes=()
first=()
for i in "${!rovaks[@]}"; do
    home=$work/home-$i
    mkdir -p "$home/config/rovak"
    printf '[server]\nurl = "%s"\nusuari = "bench"\ncontrasenya = "%s"\n\n[videojocs_habilitats]\n\n[[videojocs_habilitats.list]]\nnom = "Petites%s"\npath = "%s"\npartides_guardades = []\n' \
        "$url" "$password" "$i" "$saves" > "$home/config/rovak/config.toml"
    t0=$(date +%s%N)
    env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" "${rovaks[$i]}" -s > /dev/null
    t1=$(date +%s%N)
    first+=("$(( (t1 - t0) / 1000000 ))")
    homes+=("$home")
done

echo "Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1); load $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!rovaks[@]}"; do
    echo "${rovaks[$i]}: $(ldd "${rovaks[$i]}" | grep -c '=>') shared libraries; first sync of $small_count saves (uploads): ${first[$i]} ms"
done
echo

version=()
noop=()
for i in "${!rovaks[@]}"; do
    version+=("${rovaks[$i]} -V")
    noop+=("env HOME=${homes[$i]} XDG_CONFIG_HOME=${homes[$i]}/config XDG_DATA_HOME=${homes[$i]}/data ${rovaks[$i]} -s")
done
# The stat cache trusts a file's entry only once the file has been still for two
# seconds (a write within the same tick of the file system's clock could leave its
# times as they were), so saves written a moment ago are read again on every run
# until then. A no-op run is timed on saves that have been still for longer, as
# after any real play session: the first run after the pause reads them once more.
sleep 3
hyperfine -N --warmup 5 --runs "$runs" --export-json "$work/version.json" "${version[@]}"
hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/noop.json" "${noop[@]}"
if command -v unison > /dev/null; then
    export UNISON=$work/unison
    mkdir -p "$UNISON" "$work/unison-copy"
    unison "$work/a" "$work/unison-copy" -batch -auto -silent -confirmbigdel=false > /dev/null
    hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/unison.json" \
        "unison $work/a $work/unison-copy -batch -auto -silent -confirmbigdel=false"
fi
# mean_of FILE: the mean time in seconds of the first command hyperfine timed into FILE.
mean_of() { python3 -c 'import json, sys; print("%.4f" % json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"; }
bench_figure version "$(mean_of "$work/version.json")"
bench_figure noop "$(mean_of "$work/noop.json")"
if [[ -f $work/unison.json ]]; then bench_figure unison_noop "$(mean_of "$work/unison.json")"; fi
