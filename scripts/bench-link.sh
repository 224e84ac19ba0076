#!/usr/bin/env bash
# Synchronisation over a slow link, with and without zstd: rovak-server in one
# network namespace, the client in another, joined by a veth pair limited to
# RATE each way (tbf) with DELAY each way on top (netem where the kernel has it,
# a forwarding process otherwise). Two corpora of real-looking saves: one that
# compresses (text records and structured binary with repeats) and one that does
# not (already compressed data). For each, the first machine uploads everything
# and a fresh machine downloads everything, against a server started as it is
# and against one started with --no-zstd; rclone copies the same folders over
# the same link to an rclone WebDAV server, for comparison. Needs root.
#
#   sudo bash scripts/bench-link.sh [--build DIR] [--rate 50mbit] [--delay-ms 20] [--files 200] [--mib 120]
set -euo pipefail

build=build
rate=50mbit
delay_ms=20
files=200
mib=120
while [[ $# -gt 0 ]]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --delay-ms) delay_ms=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    -h | --help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

[[ $(id -u) == 0 ]] || { echo "bench-link: needs root (network namespaces)" >&2; exit 1; }
rovak=$(realpath "$build/rovak")
server=$(realpath "$build/rovak-server")
for tool in "$rovak" "$server"; do
    [[ -x $tool ]] || { echo "missing $tool: build it first" >&2; exit 1; }
done
for tool in ip tc python3 curl; do
    command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done
have_rclone=$(command -v rclone > /dev/null && echo 1 || echo 0)
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")

id=$$
ns_srv=rovak-srv-$id
ns_cli=rovak-cli-$id
work=$(mktemp -d "${TMPDIR:-/tmp}/rovak-bench-link.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    wait 2> /dev/null || true
    ip netns del "$ns_srv" 2> /dev/null || true
    ip netns del "$ns_cli" 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# --- The link ------------------------------------------------------------------------

srv_ip=10.231.$((id % 250)).1
cli_ip=10.231.$((id % 250)).2
ip netns add "$ns_srv"
ip netns add "$ns_cli"
ip link add "rs$id" type veth peer name "rc$id"
ip link set "rs$id" netns "$ns_srv"
ip link set "rc$id" netns "$ns_cli"
ip -n "$ns_srv" addr add "$srv_ip/24" dev "rs$id"
ip -n "$ns_cli" addr add "$cli_ip/24" dev "rc$id"
for ns in "$ns_srv" "$ns_cli"; do ip -n "$ns" link set lo up; done
ip -n "$ns_srv" link set "rs$id" up
ip -n "$ns_cli" link set "rc$id" up
# Where netem exists it gives the delay and the rate in one queue; otherwise tbf gives the
# rate and a forwarder in the server's namespace holds the data for the delay.
proxy_delay=0
for pair in "$ns_srv rs$id" "$ns_cli rc$id"; do
    read -r ns dev <<< "$pair"
    if ! ip netns exec "$ns" tc qdisc add dev "$dev" root netem delay "${delay_ms}ms" rate "$rate" 2> /dev/null; then
        ip netns exec "$ns" tc qdisc add dev "$dev" root tbf rate "$rate" burst 64kb latency 100ms
        proxy_delay=$delay_ms
    fi
done
delay_how=$([[ $proxy_delay == 0 ]] && echo "netem" || echo "forwarder")

in_srv() { ip netns exec "$ns_srv" "$@"; }
in_cli() { ip netns exec "$ns_cli" "$@"; }

# expose NAME PORT PROXY_PORT: sets NAME_url_port, the port the client reaches PORT of the
# server's namespace at: PORT itself, or PROXY_PORT of the forwarder when there is one.
expose() {
    local name=$1 local_port=$2 public_port=$3
    if [[ $proxy_delay == 0 ]]; then
        printf -v "${name}_url_port" '%s' "$local_port"
        return
    fi
    in_srv python3 "$here/lib/delay_proxy.py" "$srv_ip:$public_port" "127.0.0.1:$local_port" "$proxy_delay" \
        > "$work/proxy-$name" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do grep -q ready "$work/proxy-$name" 2> /dev/null && break; sleep 0.05; done
    printf -v "${name}_url_port" '%s' "$public_port"
}

# --- The corpora -------------------------------------------------------------------------

echo "Corpus: 2 x $files saves, about $mib MiB each, in $work"
python3 - "$work/corpus" "$files" "$mib" << 'EOF'
import os, random, struct, sys, zlib
root, files, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(29)
words = ["espasa", "escut", "poció", "clau", "mapa", "or", "fletxa", "arc", "anell", "pergamí", "torxa", "corda"]
def text_save(size):
    # A game's text save: sections of key=value lines and JSON-ish records, mostly repeats.
    out, i = [], 0
    total = 0
    while total < size:
        line = ('{"id":%d,"x":%.3f,"y":%.3f,"vida":%d,"objectes":["%s","%s"],"missio":"%s"}\n' %
                (i, rng.uniform(-500, 500), rng.uniform(-500, 500), rng.randint(0, 100),
                 rng.choice(words), rng.choice(words), rng.choice(words) * rng.randint(1, 3)))
        out.append(line)
        total += len(line)
        i += 1
    return "".join(out).encode()[:size]
def binary_save(size):
    # A structured binary save: fixed records, a few fields that vary, names and padding.
    names = [w.encode().ljust(16, b"\0") for w in words]
    out, i = bytearray(), 0
    while len(out) < size:
        out += struct.pack("<IffHH16s", i, rng.uniform(0, 1000), rng.uniform(0, 1000), rng.randint(0, 9), 0,
                           rng.choice(names)) + bytes(32)
        i += 1
    return bytes(out[:size])
def packed_save(size):
    # Already compressed, as many engines write their saves: does not shrink further.
    return os.urandom(size)
per = mib * 1024 * 1024 // files
for kind in ("compressible", "incompressible"):
    folder = os.path.join(root, kind, "Partides")
    os.makedirs(folder)
    for n in range(files):
        # Sizes spread from small to several times the mean, as real saves are.
        size = max(1024, int(per * rng.choice([0.05, 0.2, 0.5, 1, 1, 2, 3.25])))
        if kind == "compressible":
            data = text_save(size) if n % 2 == 0 else binary_save(size)
        else:
            data = packed_save(size)
        with open(os.path.join(folder, "partida-%03d.sav" % n), "wb") as f:
            f.write(data)
EOF

# --- The servers --------------------------------------------------------------------------

password=bench-secret
# start_server NAME PORT ARGS...: a rovak-server with a fresh database; sets NAME_url.
start_server() {
    local name=$1 public_port=$2
    shift 2
    local db=$work/server-$name/rovak-server.db
    mkdir -p "$work/server-$name"
    printf '%s\n' "$password" | "$server" account add bench --db "$db" > /dev/null
    local listen=127.0.0.1
    [[ $proxy_delay == 0 ]] && listen=$srv_ip
    in_srv "$server" serve --listen "$listen:$public_port" --db "$db" "$@" \
        > "$work/server-$name/out" 2> "$work/server-$name/log" &
    pids+=($!)
    for _ in $(seq 200); do grep -q escoltant "$work/server-$name/out" 2> /dev/null && break; sleep 0.05; done
    expose "$name" "$public_port" $((public_port + 1000))
    local port_var="${name}_url_port"
    printf -v "${name}_url" 'http://%s:%s' "$srv_ip" "${!port_var}"
    local url_var="${name}_url"
    # The account's key is derived once per server process: not inside a timed run.
    in_cli curl -sf -u "bench:$password" -o /dev/null "${!url_var}/api/v1/videojocs" || true
}
start_server zstd 8100
start_server plain 8101 --no-zstd
if [[ $have_rclone == 1 ]]; then
    export RCLONE_CONFIG=$work/rclone.conf
    touch "$RCLONE_CONFIG"
    mkdir -p "$work/webdav"
    in_srv rclone serve webdav "$work/webdav" --addr "$([[ $proxy_delay == 0 ]] && echo "$srv_ip" || echo 127.0.0.1):8102" \
        > "$work/rclone-serve" 2>&1 &
    pids+=($!)
    sleep 1
    expose webdav 8102 9102
fi

# --- The runs -------------------------------------------------------------------------------

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }

# machine HOME URL FOLDER: a configuration with one game in FOLDER.
machine() {
    mkdir -p "$1/config/rovak" "$3"
    printf '[server]\nurl = "%s"\nusuari = "bench"\ncontrasenya = "%s"\n\n[videojocs_habilitats]\n\n[[videojocs_habilitats.list]]\nnom = "%s"\npath = "%s"\npartides_guardades = []\n' \
        "$2" "$password" "$4" "$3" > "$1/config/rovak/config.toml"
}
# timed_sync HOME: seconds a `rovak -s` takes in the client's namespace.
timed_sync() {
    local t0 t1
    t0=$(now)
    in_cli env HOME="$1" XDG_CONFIG_HOME="$1/config" XDG_STATE_HOME="$1/state" "$rovak" -s \
        > "$1.out" 2> "$1.err" || { echo "sync failed:" >&2; cat "$1.err" >&2; exit 1; }
    t1=$(now)
    calc "$t1 - $t0"
}
same_files() {
    diff <(cd "$1" && sha256sum -- * | sort) <(cd "$2" && sha256sum -- * | sort) > /dev/null
}
timed_cmd() {
    local t0 t1
    t0=$(now)
    "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    t1=$(now)
    calc "$t1 - $t0"
}

declare -A up down
for kind in compressible incompressible; do
    source_dir=$work/corpus/$kind/Partides
    cat "$source_dir"/* > /dev/null
    for mode in zstd plain; do
        url_var="${mode}_url"
        machine "$work/home-$kind-$mode-a" "${!url_var}" "$source_dir" "$kind"
        up[$kind-$mode]=$(timed_sync "$work/home-$kind-$mode-a")
        machine "$work/home-$kind-$mode-b" "${!url_var}" "$work/fresh-$kind-$mode" "$kind"
        down[$kind-$mode]=$(timed_sync "$work/home-$kind-$mode-b")
        same_files "$source_dir" "$work/fresh-$kind-$mode" ||
            { echo "the fresh machine's $kind saves differ ($mode)" >&2; exit 1; }
    done
    if [[ $have_rclone == 1 ]]; then
        remote=(--webdav-url "http://$srv_ip:$webdav_url_port" ":webdav:$kind")
        up[$kind-rclone]=$(timed_cmd in_cli rclone copy "$source_dir" "${remote[@]}")
        down[$kind-rclone]=$(timed_cmd in_cli rclone copy "${remote[@]}" "$work/rclone-$kind")
        same_files "$source_dir" "$work/rclone-$kind" || { echo "rclone's copy differs" >&2; exit 1; }
    fi
done

# --- Report ---------------------------------------------------------------------------------

size_mib() { du -sb "$1" | awk '{ printf "%.1f", $1 / 1048576 }'; }
echo
echo "Link: $rate each way, ${delay_ms} ms each way ($delay_how); machine $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-16s %-9s %10s %10s %10s %10s %10s\n' "Corpus" "Way" "zstd s" "plain s" "plain/zstd" "rclone s" "MiB"
for kind in compressible incompressible; do
    for way in up down; do
        declare -n t=$way
        label=$([[ $way == up ]] && echo "upload" || echo "download")
        printf '%-16s %-9s %10s %10s %10s %10s %10s\n' "$kind" "$label" "${t[$kind-zstd]}" "${t[$kind-plain]}" \
            "$(calc "${t[$kind-plain]} / ${t[$kind-zstd]}" 2)" "${t[$kind-rclone]:--}" \
            "$(size_mib "$work/corpus/$kind/Partides")"
        unset -n t
    done
done
echo "(plain: the same rovak-server started with --no-zstd; rclone: rclone copy to rclone serve webdav.)"
if [[ -n ${BENCH_FIGURES:-} ]]; then
    for kind in compressible incompressible; do
        for mode in zstd plain rclone; do
            printf '%s %s\n' "link_up_${kind}_$mode" "${up[$kind-$mode]:--}" "link_down_${kind}_$mode" \
                "${down[$kind-$mode]:--}" >> "$BENCH_FIGURES"
        done
    done
fi
