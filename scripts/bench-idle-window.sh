#!/usr/bin/env bash
# CPU use of the idle desktop window: `rovak -g` on a private virtual display with
# a temporary home, sampled from /proc/PID/stat while the window is shown and
# again after its close button hid it.
#
#   bash scripts/bench-idle-window.sh [--build DIR] [--seconds N]
#
# Goals: under 2 % of one core while visible, near 0 % once hidden.
set -euo pipefail

build=build
seconds=20
while [[ $# -gt 0 ]]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    -h | --help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

rovak=$(realpath "$build/rovak")
# `rovak -g` becomes the window's program, which keeps its process id.
for tool in "$rovak" "$(dirname "$rovak")/rovak-gui"; do
    [[ -x $tool ]] || { echo "missing $tool: build it with the window enabled (--target rovak rovak-gui)" >&2; exit 1; }
done
for tool in Xvfb xdotool python3; do
    command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rovak-bench-idle.XXXXXX")
xvfb_pid=
rovak_pid=
cleanup() {
    for pid in $rovak_pid $xvfb_pid; do
        kill "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# A display number of our own: Xvfb picks a free one and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    sleep 0.1
done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY

export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

"$rovak" -g > "$work/rovak.out" 2> "$work/rovak.err" &
rovak_pid=$!

window=
for _ in $(seq 200); do
    window=$(xdotool search --onlyvisible --pid "$rovak_pid" 2> /dev/null | head -n 1 || true)
    [[ -n $window ]] && break
    kill -0 "$rovak_pid" 2> /dev/null || { echo "rovak -g ended:" >&2; cat "$work/rovak.out" "$work/rovak.err" >&2; exit 1; }
    sleep 0.1
done
[[ -n $window ]] || { echo "no window appeared" >&2; exit 1; }
sleep 3  # past start-up: fonts, first frames

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' < <(sed 's/^.*) //; s/^/x x /' "/proc/$rovak_pid/stat"); }
# CPU use over $seconds, in percent of one core.
sample() {
    local before after
    before=$(cpu_ticks)
    sleep "$seconds"
    kill -0 "$rovak_pid" 2> /dev/null || { echo "rovak -g ended while sampled" >&2; exit 1; }
    after=$(cpu_ticks)
    awk "BEGIN { printf \"%.2f\", ($after - $before) * 100 / ($ticks_per_second * $seconds) }"
}

visible=$(sample)

# The close button: the window system's WM_DELETE_WINDOW message, as a window
# manager sends it (no window manager runs on this display).
python3 - "$window" << 'EOF'
import ctypes, sys

x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
window = int(sys.argv[1])
event = ClientMessage()
event.type = 33  # ClientMessage
event.window = window
event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.format = 32
event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
event.data[1] = 0  # CurrentTime
x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
x11.XFlush(display)
x11.XCloseDisplay(display)
EOF

sleep 2
kill -0 "$rovak_pid" 2> /dev/null || { echo "closing the window ended the program (visible: $visible %)" >&2; exit 1; }
if xdotool search --onlyvisible --pid "$rovak_pid" > /dev/null 2>&1; then
    echo "warning: the window is still visible after the close request" >&2
fi
hidden=$(sample)

echo "Machine: $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'Idle window, visible: %6s %% of one core over %s s (goal < 2 %%)\n' "$visible" "$seconds"
printf 'Idle window, hidden:  %6s %% of one core over %s s (goal near 0 %%)\n' "$hidden" "$seconds"
