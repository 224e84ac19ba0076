#!/usr/bin/env bash
# shellcheck disable=SC2154  # the t_* and rss_* figures are set by `timed` through printf -v
# Whole-run benchmark of a synchronisation against a real rovak-server on
# loopback, next to the limits measured in the same run (hashing the corpus with
# `openssl dgst -sha256` and `sha256sum`) and to what a user could run instead on
# the same folders (`rclone sync` and `unison` between two local folders).
#
#   bash scripts/bench-sync.sh [--build DIR] [--small N] [--small-kib K] [--large N] [--large-mib M] [--big]
#
# Default corpus: 1000 saves of 4 KiB and 4 of 32 MiB. --big makes the large
# saves 2 of 200 MiB (the memory bound is then measured on a 200 MiB save).
# Every timing is wall-clock time; peak memory is the maximum resident set that
# /usr/bin/time reports.
set -euo pipefail

build=build
small_count=1000
small_kib=4
large_count=4
large_mib=32
while [[ $# -gt 0 ]]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --small) small_count=$2; shift 2 ;;
    --small-kib) small_kib=$2; shift 2 ;;
    --large) large_count=$2; shift 2 ;;
    --large-mib) large_mib=$2; shift 2 ;;
    --big) large_count=2; large_mib=200; shift ;;
    -h | --help) sed -n '3,12p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

rovak=$(realpath "$build/rovak")
server=$(realpath "$build/rovak-server")
for tool in "$rovak" "$server"; do
    [[ -x $tool ]] || { echo "missing $tool: build it first (cmake --build $build --target rovak rovak-server)" >&2; exit 1; }
done
for tool in openssl sha256sum curl /usr/bin/time; do
    command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done
have_rclone=$(command -v rclone > /dev/null && echo 1 || echo 0)
have_unison=$(command -v unison > /dev/null && echo 1 || echo 0)

# shellcheck source=scripts/lib/bench-server.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/bench-server.sh"
bench_workspace sync

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.${2:-6}f\", $1 }"; }  # EXPR [DECIMALS]
elapsed() { calc "$2 - $1"; }                 # seconds from $1 to $2
ratio() { calc "$1 / $2" 2; }                 # $1 / $2
fmt() { printf '%.3f' "$1"; }

# --- The corpus ------------------------------------------------------------------

small_dir=$work/a/Petites
large_dir=$work/a/Grans
mkdir -p "$small_dir" "$large_dir"
echo "Corpus: $small_count x $small_kib KiB and $large_count x $large_mib MiB in $work"
head -c $((small_count * small_kib * 1024)) /dev/urandom |
    split -b $((small_kib * 1024)) -a 5 -d --additional-suffix=.sav - "$small_dir/partida-"
for ((i = 0; i < large_count; i++)); do
    head -c $((large_mib * 1024 * 1024)) /dev/urandom > "$large_dir/gran-$i.sav"
done
corpus_bytes=$(( small_count * small_kib * 1024 + large_count * large_mib * 1024 * 1024 ))
largest=$(( large_mib * 1024 * 1024 ))

# Everything below reads from a warm page cache, as a synchronisation between two
# games sessions would.
cat "$small_dir"/* "$large_dir"/* > /dev/null

# --- Limits: hashing the same files -----------------------------------------------

hash_time() {  # command... : time to run it over every save of the corpus
    local t0 t1
    t0=$(now)
    find "$small_dir" "$large_dir" -type f -print0 | xargs -0 "$@" > /dev/null
    t1=$(now)
    elapsed "$t0" "$t1"
}
hash_large_time() {
    local t0 t1
    t0=$(now)
    "$@" "$large_dir"/* > /dev/null
    t1=$(now)
    elapsed "$t0" "$t1"
}
openssl_all=$(hash_time openssl dgst -sha256)
sha256sum_all=$(hash_time sha256sum)
openssl_large=$(hash_large_time openssl dgst -sha256)

# --- The server --------------------------------------------------------------------

start_bench_server "$server" $(( largest * 4 + (64 << 20) ))

# --- The client ---------------------------------------------------------------------

# machine NAME FOLDER...: a home of its own whose configuration enables those folders.
machine() {
    local name=$1
    shift
    local home=$work/home-$name
    mkdir -p "$home/config/rovak"
    {
        printf '[server]\nurl = "%s"\nusuari = "bench"\ncontrasenya = "%s"\n\n[videojocs_habilitats]\n' "$url" "$password"
        for folder in "$@"; do
            printf '\n[[videojocs_habilitats.list]]\nnom = "%s"\npath = "%s"\npartides_guardades = []\n' \
                "$(basename "$folder")" "$folder"
        done
    } > "$home/config/rovak/config.toml"
}

# timed NAME command...: runs it, sets t_NAME (seconds) and rss_NAME (KiB).
timed() {
    local name=$1 t0 t1
    shift
    t0=$(now)
    /usr/bin/time -v -o "$work/time-$name" "$@" > "$work/out-$name" 2> "$work/err-$name" ||
        { echo "$name failed:" >&2; cat "$work/err-$name" >&2; exit 1; }
    t1=$(now)
    printf -v "t_$name" '%s' "$(elapsed "$t0" "$t1")"
    printf -v "rss_$name" '%s' "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time-$name")"
}

sync_on() {  # NAME MACHINE
    timed "$1" env HOME="$work/home-$2" XDG_CONFIG_HOME="$work/home-$2/config" \
        XDG_STATE_HOME="$work/home-$2/state" "$rovak" -s
}

# One listing request, the part of a no-op run that no hashing can avoid.
listing_time() {
    local t0 t1
    t0=$(now)
    curl -sf -u "bench:$password" -o /dev/null "$url/api/v1/videojocs/Petites/partides"
    t1=$(now)
    elapsed "$t0" "$t1"
}

same_files() {  # DIR DIR
    diff <(cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum) \
        <(cd "$2" && find . -type f -print0 | sort -z | xargs -0 sha256sum) > /dev/null
}

machine a "$small_dir"
sync_on first_small a                      # 1000 small uploads on one connection
machine a "$small_dir" "$large_dir"
# The large game is new to the configuration: its saves are all uploads.
sync_on first_large a
sync_on noop a
listing=$(listing_time)

mkdir -p "$work/b/Petites" "$work/b/Grans"
machine b "$work/b/Petites" "$work/b/Grans"
sync_on fresh b
same_files "$work/a" "$work/b" || { echo "the fresh machine's folders differ from the corpus" >&2; exit 1; }

# --- The alternatives, on the same folders ---------------------------------------------

export RCLONE_CONFIG=$work/rclone.conf
touch "$RCLONE_CONFIG"
export UNISON=$work/unison
mkdir -p "$UNISON"
# `timed` runs programs, not shell functions: wrap each in a command line.
rclone_cmd=(rclone sync "$work/a" "$work/rclone")
unison_cmd=(unison "$work/a" "$work/unison-copy" -batch -auto -silent -confirmbigdel=false)
if [[ $have_rclone == 1 ]]; then
    timed rclone_first "${rclone_cmd[@]}"
    timed rclone_noop "${rclone_cmd[@]}"
fi
if [[ $have_unison == 1 ]]; then
    mkdir -p "$work/unison-copy"
    timed unison_first "${unison_cmd[@]}"
    timed unison_noop "${unison_cmd[@]}"
fi

# --- Half of the saves change ---------------------------------------------------------

changed_small=$(( small_count / 2 ))
changed_large=$(( large_count / 2 ))
mkdir -p "$work/staging"
head -c $((small_count * small_kib * 1024)) /dev/urandom |
    split -b $((small_kib * 1024)) -a 5 -d --additional-suffix=.sav - "$work/staging/partida-"
find "$work/staging" -name 'partida-*[02468].sav' -exec mv -t "$small_dir" {} +
for ((i = 0; i < changed_large; i++)); do
    head -c $largest /dev/urandom > "$large_dir/gran-$i.sav"
done
changed_bytes=$(( changed_small * small_kib * 1024 + changed_large * largest ))
cat "$small_dir"/* "$large_dir"/* > /dev/null
sync_on changed a
if [[ $have_rclone == 1 ]]; then timed rclone_changed "${rclone_cmd[@]}"; fi
if [[ $have_unison == 1 ]]; then timed unison_changed "${unison_cmd[@]}"; fi
sync_on fresh_again b
same_files "$work/a" "$work/b" || { echo "the second machine did not get the changes" >&2; exit 1; }

# --- Report ------------------------------------------------------------------------------

mb() { calc "$1 / 1048576" 1; }
kib_mb() { calc "$1 / 1024" 1; }
noop_limit=$(calc "2 * $openssl_all + $listing")
hash_gbs=$(calc "$corpus_bytes / $openssl_all / 1000000000" 2)
sha_gbs=$(calc "$corpus_bytes / $sha256sum_all / 1000000000" 2)
t_first_all=$(calc "$t_first_small + $t_first_large")

echo
echo "Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Corpus: $small_count x $small_kib KiB + $large_count x $large_mib MiB = $(mb $corpus_bytes) MiB"
echo
echo "Limits measured in this run (warm page cache):"
printf '  %-44s %8s s  (%s GB/s)\n' "openssl dgst -sha256, whole corpus" "$(fmt "$openssl_all")" "$hash_gbs"
printf '  %-44s %8s s  (%s GB/s)\n' "sha256sum, whole corpus" "$(fmt "$sha256sum_all")" "$sha_gbs"
printf '  %-44s %8s s\n' "one listing request (curl)" "$(fmt "$listing")"
echo
printf '%-34s %9s %10s %9s %9s   %s\n' "Run" "rovak s" "peak MiB" "rclone s" "unison s" "rovak against"
row() {  # label t rss rclone unison comparison
    printf '%-34s %9s %10s %9s %9s   %s\n' "$1" "$(fmt "$2")" "$(kib_mb "$3")" "$4" "$5" "$6"
}
alt() { [[ -n ${1:-} ]] && fmt "$1" || echo "-"; }
row "first sync, $small_count x $small_kib KiB (upload)" "$t_first_small" "$rss_first_small" "-" "-" \
    "goal < 3 s: $(ratio "$t_first_small" 3) x the goal"
row "first sync, $large_count x $large_mib MiB (upload)" "$t_first_large" "$rss_first_large" "-" "-" \
    "$(ratio "$t_first_large" "$openssl_large") x openssl over those files"
unison_against() {  # T: "N x unison" when unison ran
    [[ -n ${t_unison_first:-} ]] && echo ", $(ratio "$1" "$2") x unison"
}
row "first sync, everything" "$t_first_all" "$rss_first_large" \
    "$(alt "${t_rclone_first:-}")" "$(alt "${t_unison_first:-}")" \
    "$(ratio "$t_first_all" "$openssl_all") x openssl$(unison_against "$t_first_all" "${t_unison_first:-1}") (goal <= 1.5 x unison)"
row "no-op sync" "$t_noop" "$rss_noop" "$(alt "${t_rclone_noop:-}")" "$(alt "${t_unison_noop:-}")" \
    "$(ratio "$t_noop" "$noop_limit") x (2 x openssl + listing)$(unison_against "$t_noop" "${t_unison_noop:-1}") (goal <= 3 x unison)"
row "fresh machine, downloads all" "$t_fresh" "$rss_fresh" "$(alt "${t_rclone_first:-}")" \
    "$(alt "${t_unison_first:-}")" \
    "$(ratio "$t_fresh" "$openssl_all") x openssl$(unison_against "$t_fresh" "${t_unison_first:-1}") (goal <= 1.5 x unison)"
row "half changed ($(mb $changed_bytes) MiB)" "$t_changed" "$rss_changed" "$(alt "${t_rclone_changed:-}")" \
    "$(alt "${t_unison_changed:-}")" "$(ratio "$t_changed" "$openssl_all") x openssl"
row "second machine takes the changes" "$t_fresh_again" "$rss_fresh_again" "-" "-" \
    "$(ratio "$t_fresh_again" "$openssl_all") x openssl"
echo
# The memory bound: what a run holds beyond a no-op run, per byte of the largest save.
up_extra=$(( rss_first_large - rss_noop ))
down_extra=$(( rss_fresh - rss_noop ))
echo "Memory, largest save S = $(mb $largest) MiB; constant = peak of the no-op run ($(kib_mb "$rss_noop") MiB):"
printf '  %-44s %s S (goal < 2 S)\n' "upload peak - constant" "$(ratio $((up_extra * 1024)) "$largest")"
printf '  %-44s %s S (goal < 2 S)\n' "download peak - constant" "$(ratio $((down_extra * 1024)) "$largest")"
server_hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server_pid/status")
echo "Server, whole run: peak RSS $(kib_mb "$server_hwm") MiB = $(ratio $((server_hwm * 1024)) "$largest") S (goal <= 1.5 S + a constant)"
echo "(rclone and unison copy between two local folders: no server, no network, no JSON.)"
bench_figure loopback_first "$t_first_all"
bench_figure loopback_fresh "$t_fresh"
bench_figure loopback_unison_first "${t_unison_first:--}"
bench_figure loopback_rclone_first "${t_rclone_first:--}"
