// Scanning a game's folder: every file stat'ed and hashed, as each synchronisation
// starts. The folder stays in the page cache, as it does between two runs.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <map>
#include <memory>

#include "bench_data.h"
#include "videojoc/mod.h"

namespace rovak::bench {
namespace {

// Holds the ScratchDir together with the path inside it, so the files last exactly as long as this
// object.
struct Folder {
    ScratchDir dir;
    std::string path;
    std::size_t bytes = 0;
};

// Makes the folder once for each pair of file count and size. The static map keeps it until the
// program exits, when the ScratchDir removes it.
const Folder* game_folder(std::size_t files, std::size_t size) {
    static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<Folder>> folders;
    auto& slot = folders[{files, size}];
    if (slot) return slot.get();
    slot = std::make_unique<Folder>();
    slot->path = slot->dir.path() + "/Joc";
    if (::mkdir(slot->path.c_str(), 0755) != 0) return nullptr;
    for (std::size_t i = 0; i < files; ++i) {
        // The index is the seed, so files of equal size still differ in content.
        if (!write_random_file(slot->path + "/partida" + std::to_string(i) + ".sav", size,
                               static_cast<unsigned>(i)))
            return nullptr;
        slot->bytes += size;
    }
    return slot.get();
}

void BM_ScanFolder(benchmark::State& state) {
    const auto files = static_cast<std::size_t>(state.range(0));
    const Folder* folder = game_folder(files, static_cast<std::size_t>(state.range(1)));
    if (folder == nullptr) return state.SkipWithError("cannot write the folder");
    Result<Videojoc> joc = Videojoc::new_(folder->path);
    if (!joc.ok()) return state.SkipWithError("bad folder");
    for (auto _ : state) {
        // Each scan must find exactly the files made; the count would also show a repeated load
        // that added to the list instead of replacing it.
        if (!joc->load_partides_locals().ok() || joc->partides_locals.size() != files)
            return state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(joc->partides_locals.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folder->bytes));
}

// Two shapes: 1000 files of 4 KiB, where the work per file weighs most, and 4 files of 32 MiB (128
// MiB in all), where reading and hashing do.
BENCHMARK(BM_ScanFolder)
    ->Args({1000, 4096})
    ->Args({4, 32 << 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace rovak::bench
