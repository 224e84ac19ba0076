#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Any crash, hang, leak or failed property ends the script with a failure.
#   FUZZ_SECONDS   time per target (default 30: nine targets, two at a time,
#                  take two and a half minutes)
#   FUZZ_PARALLEL  targets running at once (default: one per core)
#   FUZZ_BUILD_DIR build folder (default build-fuzz)
#   FUZZ_TARGETS   space-separated subset of the targets (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-30}"
build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"
all_targets="fuzz_config fuzz_decode_videojocs fuzz_decode_partides fuzz_decode_contingut
             fuzz_contingut_decoder fuzz_record fuzz_listing_names fuzz_decode_lot fuzz_vdf"
targets="${FUZZ_TARGETS:-$all_targets}"

# The libraries are instrumented for coverage and checked by the sanitizers too.
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
    -DROVAK_BUILD_FUZZERS=ON -DROVAK_BUILD_GUI=OFF -DROVAK_BUILD_TESTS=OFF -DROVAK_BUILD_BENCHMARKS=OFF
# shellcheck disable=SC2086
cmake --build "$build_dir" --target $targets -j"${FUZZ_JOBS:-2}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# fuzz_target TARGET: runs one target for its time; its report is shown in one
# piece, so that targets running at once do not mix their lines.
fuzz_target() {
    local target=$1
    local seeds="fuzz/corpus/$target"
    # New inputs go to a scratch folder, so that the seeds in the repository stay as they are.
    local work="$build_dir/corpus/$target"
    local artifacts="$build_dir/artifacts/$target/"
    mkdir -p "$work" "$artifacts"
    # -rss_limit_mb and -malloc_limit_mb turn unbounded allocation into a failure,
    # -timeout a hang on one input.
    if ! "$build_dir/fuzz/$target" "$work" "$seeds" \
            -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
            -max_len=65536 -artifact_prefix="$artifacts" -print_final_stats=1 2>"$build_dir/$target.log"; then
        { echo "!! $target failed; the input is in $artifacts"; tail -n 60 "$build_dir/$target.log"; } >&2
        return 1
    fi
    echo "== $target: ${seconds}s"
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$build_dir/$target.log" || true
}
export -f fuzz_target
export seconds build_dir

# Each target is one process on one core. xargs ends with a non-zero status
# when any target failed, after every other target has had its time.
# shellcheck disable=SC2016,SC2086
printf '%s\n' $targets | xargs -P "${FUZZ_PARALLEL:-$(nproc)}" -I{} bash -c 'fuzz_target "$1"' fuzz_target {} ||
    { echo "fuzzing: a target failed" >&2; exit 1; }
