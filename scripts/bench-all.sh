#!/usr/bin/env bash
# Every speed figure in one run, and one table of them: the whole-run benchmark on
# loopback next to unison and rclone (bench-sync.sh), what a command costs before it
# does anything and a no-op synchronisation (bench-start.sh), and the shaped link
# with and without zstd next to rclone (bench-link.sh, which needs root: skipped
# otherwise). Each script's own report is printed as it runs; the table at the end
# gathers the figures the performance section of the README keeps.
#
#   sudo bash scripts/bench-all.sh [--build DIR] [--no-link]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
link=1
while [[ $# -gt 0 ]]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --no-link) link=0; shift ;;
    -h | --help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
if [[ $link == 1 && $(id -u) != 0 ]]; then
    echo "bench-all: not root, so the shaped link is left out (bench-link.sh needs network namespaces)" >&2
    link=0
fi

BENCH_FIGURES=$(mktemp "${TMPDIR:-/tmp}/rovak-bench-figures.XXXXXX")
export BENCH_FIGURES
trap 'rm -f "$BENCH_FIGURES"' EXIT

echo "== loopback: whole runs (bench-sync.sh)"
bash scripts/bench-sync.sh --build "$build"
echo
echo "== loopback: start-up and no-op (bench-start.sh)"
bash scripts/bench-start.sh --build "$build"
if [[ $link == 1 ]]; then
    echo
    echo "== shaped link (bench-link.sh)"
    bash scripts/bench-link.sh --build "$build"
fi

declare -A f
while read -r key value; do f[$key]=$value; done < "$BENCH_FIGURES"
get() { echo "${f[$1]:--}"; }
# ratio A B: A / B to two decimals, or "-" when either is missing.
ratio() {
    if [[ ${1:--} == - || ${2:--} == - ]]; then echo "-"; else awk "BEGIN { printf \"%.2fx\", $1 / $2 }"; fi
}
ms() { if [[ ${1:--} == - ]]; then echo "-"; else awk "BEGIN { printf \"%.1f ms\", $1 * 1000 }"; fi }
s() { if [[ ${1:--} == - ]]; then echo "-"; else awk "BEGIN { printf \"%.3f s\", $1 }"; fi }

echo
echo "== Summary ($(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1))"
printf '| %-46s | %-10s | %-10s | %-10s | %-9s | %-7s |\n' "Run" "Rovak" "unison" "rclone" "Ratio" "Goal"
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..48})" "------------" "------------" "------------" \
    "-----------" "---------"
row() { printf '| %-46s | %-10s | %-10s | %-10s | %-9s | %-7s |\n' "$@"; }
row "First sync, everything uploaded" "$(s "$(get loopback_first)")" "$(s "$(get loopback_unison_first)")" \
    "$(s "$(get loopback_rclone_first)")" "$(ratio "$(get loopback_first)" "$(get loopback_unison_first)")" "<= 1.0x"
row "Fresh machine downloads all" "$(s "$(get loopback_fresh)")" "$(s "$(get loopback_unison_first)")" \
    "$(s "$(get loopback_rclone_first)")" "$(ratio "$(get loopback_fresh)" "$(get loopback_unison_first)")" "<= 0.8x"
row "No-op (1000 saves)" "$(ms "$(get noop)")" "$(ms "$(get unison_noop)")" "-" \
    "$(ratio "$(get noop)" "$(get unison_noop)")" "<= 1.5x"
row "rovak -V" "$(ms "$(get version)")" "-" "-" "-" "<= 5 ms"
if [[ $link == 1 ]]; then
    for kind in compressible incompressible; do
        goal=$([[ $kind == compressible ]] && echo ">= 2x" || echo ">= 0.95x")
        for way in up down; do
            zstd=$(get "link_${way}_${kind}_zstd")
            plain=$(get "link_${way}_${kind}_plain")
            row "Shaped link, $kind, $([[ $way == up ]] && echo upload || echo download) (zstd)" "$(s "$zstd")" "-" \
                "$(s "$(get "link_${way}_${kind}_rclone")")" "$(ratio "$plain" "$zstd") plain" "$goal"
        done
    done
fi
echo "Ratio: Rovak against unison on loopback; on the shaped link, plain (--no-zstd) time over zstd time."
