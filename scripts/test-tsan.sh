#!/usr/bin/env bash
# Builds the tests that exercise our own threads (the window's worker and
# activation listener, the actions beside the worker, synchronisations running
# at once) with ThreadSanitizer, and runs them; any data race fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${TSAN_BUILD_DIR:-build-tsan}"
targets=(rk_gui_shell_test rk_gui_actions_test reliability_process_test)

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S . -B "$build_dir" "${generator[@]}" -DROVAK_TSAN=ON -DROVAK_BUILD_BENCHMARKS=OFF \
    -DROVAK_PACKAGING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}" rovak rovak-server

# Each test runs in a process of its own, as under CTest: the window's workers
# are detached and outlive their test, and a later test of the same process
# would otherwise capture their lines with its own.
run_each_test() {
    local binary=$1 name
    while read -r name; do
        "$binary" --gtest_brief=1 --gtest_filter="$name" </dev/null
    done < <("$binary" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
}

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# Synchronisations keep a local history under the user's data folder: never the real one.
XDG_DATA_HOME="$(realpath -m "$build_dir")/test-data-home"
export XDG_DATA_HOME
run_each_test "$build_dir/tests/rk_gui/rk_gui_shell_test"
run_each_test "$build_dir/tests/rk_gui/rk_gui_actions_test"
run_each_test "$build_dir/tests/reliability/reliability_process_test"
echo "ThreadSanitizer: no data race found"
