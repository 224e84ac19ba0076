// Hashing a save the way the engine does (1 MiB reads into OpenSSL's EVP
// digest), next to the command-line tools a user has for the same job.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "bench_data.h"
#include "videojoc/partida_guardada.h"

namespace rovak::bench {
namespace {

// One file per size, made on first use and kept for every benchmark of the run,
// so that all of them read it from the same (warm) page cache.
const std::string& corpus_file(std::size_t size) {
    static ScratchDir dir;
    static std::map<std::size_t, std::string> files;
    auto it = files.find(size);
    if (it != files.end()) return it->second;
    std::string path = dir.path() + "/save-" + std::to_string(size) + ".sav";
    if (!write_random_file(path, size, 7)) path.clear();
    return files.emplace(size, std::move(path)).first->second;
}

void BM_HashFile(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string& path = corpus_file(size);
    if (path.empty()) return state.SkipWithError("cannot write the corpus file");
    benchmark::DoNotOptimize(PartidaGuardada::hash_file(path));  // warm the page cache
    const long rss_before = peak_rss_kib();
    for (auto _ : state) benchmark::DoNotOptimize(PartidaGuardada::hash_file(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    // Growth of the peak resident set while hashing: stays flat whatever the size.
    state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_rss_kib() - rss_before);
}

void tool(benchmark::State& state, const std::vector<std::string>& command) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string& path = corpus_file(size);
    if (path.empty()) return state.SkipWithError("cannot write the corpus file");
    std::vector<std::string> argv = command;
    argv.push_back(path);
    if (!run_quietly(argv)) return state.SkipWithError("the tool is missing or failed");
    for (auto _ : state) run_quietly(argv);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256sumTool(benchmark::State& state) {
    tool(state, {"sha256sum"});
}
void BM_OpensslDgstTool(benchmark::State& state) {
    tool(state, {"openssl", "dgst", "-sha256"});
}

constexpr std::int64_t MiB = 1024 * 1024;

BENCHMARK(BM_HashFile)->Arg(8 * MiB)->Arg(256 * MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sumTool)->Arg(256 * MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgstTool)->Arg(256 * MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace rovak::bench
