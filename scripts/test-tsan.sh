#!/usr/bin/env bash
# Builds the tests that exercise our own threads (the window's worker and
# activation listener, its status icon's D-Bus thread, the actions beside the
# worker, synchronisations running at once) with ThreadSanitizer, and runs
# them; any data race fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${TSAN_BUILD_DIR:-build-tsan}"
targets=(rk_gui_shell_test rk_gui_actions_test rk_gui_status_icon_test rk_gui_folder_picker_test
         reliability_process_test)

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
# -O1 with line tables only: ThreadSanitizer's reports keep their file and line,
# and the build takes about half the time of -O2 with full debugging information.
cmake -S . -B "$build_dir" "${generator[@]}" -DROVAK_TSAN=ON -DROVAK_BUILD_BENCHMARKS=OFF \
    -DROVAK_PACKAGING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}" rovak rovak-server

# Each test runs in a process of its own, as under CTest: the window's workers
# are detached and outlive their test, and a later test of the same process
# would otherwise capture their lines with its own. As under CTest too, as many
# of those processes run at once as there are cores (TSAN_JOBS to choose).

# list_tests BINARY: one line "BINARY Suite.Case" for each of its tests.
list_tests() {
    local binary=$1 listing
    listing=$("$binary" --gtest_list_tests) || { echo "test-tsan: $binary cannot list its tests" >&2; return 1; }
    awk -v binary="$binary" '/^[^ ]/ { suite = $1 } /^  / { print binary, suite $1 }' <<<"$listing"
}

# run_test BINARY NAME: runs one test; its output is shown in one piece, so that
# tests running at once do not mix their lines. A data race ends the process
# with ThreadSanitizer's status 66, any other failure with its own: either fails.
run_test() {
    local binary=$1 name=$2 output status=0
    output=$("$binary" --gtest_brief=1 --gtest_filter="$name" </dev/null 2>&1) || status=$?
    printf '%s\n' "$output"
    if [ "$status" -ne 0 ]; then
        echo "!! $name failed with status $status$([ "$status" -eq 66 ] && echo ' (a data race)')" >&2
        return 1
    fi
}
export -f run_test

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# Synchronisations keep a local history under the user's data folder: never the real one.
XDG_DATA_HOME="$(realpath -m "$build_dir")/test-data-home"
export XDG_DATA_HOME

tests=$(for binary in tests/rk_gui/rk_gui_shell_test tests/rk_gui/rk_gui_actions_test \
                      tests/rk_gui/platform/rk_gui_status_icon_test tests/reliability/reliability_process_test; do
    list_tests "$build_dir/$binary" || exit 1
done
# The folder chooser's portal thread, but not GTK's own dialog: GLib's worker threads are not
# instrumented, so their handoffs would read as races in GLib itself.
list_tests "$build_dir/tests/rk_gui/screens/rk_gui_folder_picker_test" | grep -v 'WithoutAPortal' || exit 1
)
[ -n "$tests" ] || { echo "test-tsan: no test to run" >&2; exit 1; }
echo "ThreadSanitizer: $(wc -l <<<"$tests") tests"
# xargs ends with a non-zero status when any test failed.
# shellcheck disable=SC2016
xargs -P "${TSAN_JOBS:-$(nproc)}" -n 2 bash -c 'run_test "$1" "$2"' run_test <<<"$tests" ||
    { echo "ThreadSanitizer: a test failed or a data race was found" >&2; exit 1; }
echo "ThreadSanitizer: no data race found"
