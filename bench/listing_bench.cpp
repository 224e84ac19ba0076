// Decoding a game's listing: the answer read at the start of every synchronisation.
#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "protocol/json_codec.h"

namespace rovak::bench {
namespace {

// Builds the listing for a given number of entries once and returns the same text to both
// benchmarks. The reference stays valid when another size is added, because a std::map does not
// move its elements.
const std::string& listing_json(std::size_t entries) {
    static std::map<std::size_t, std::string> texts;
    auto it = texts.find(entries);
    if (it != texts.end()) return it->second;
    std::vector<PartidaGuardadaAPI> partides;
    partides.reserve(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        std::string nom = "partida " + std::to_string(i) + ".sav";
        // No files exist behind these entries, so the name itself is hashed, which gives every
        // entry a different hash.
        partides.push_back({nom, sha256_hex(nom)});
    }
    return texts.emplace(entries, codec::encode_partides(partides)).first->second;
}

void BM_Listing_Rovak(benchmark::State& state) {
    // Fetched before the loop, so that making the listing is not timed.
    const std::string& text = listing_json(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto partides = codec::decode_partides(text);
        if (!partides.ok()) return state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(partides->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // Items are listing entries, so the report also gives entries per second, beside the bytes of
    // JSON text.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Copies the DOM into the same vector of entries that the codec's result is compared with, so the
// cost covers usable records and not just the parse.
void BM_Listing_NlohmannDom(benchmark::State& state) {
    const std::string& text = listing_json(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
        if (doc.is_discarded() || !doc.is_array()) return state.SkipWithError("decode failed");
        std::vector<PartidaGuardadaAPI> partides;
        partides.reserve(doc.size());
        for (const nlohmann::json& entry : doc) {
            // On an entry that is not an object, find() returns end(), so the test below refuses
            // it too.
            auto nom = entry.find("nom");
            auto hash = entry.find("hash");
            if (nom == entry.end() || !nom->is_string() || hash == entry.end() || !hash->is_string())
                return state.SkipWithError("decode failed");
            partides.push_back({nom->get<std::string>(), hash->get<std::string>()});
        }
        benchmark::DoNotOptimize(partides.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The summary at the end of the run looks up the 100000 variants by name.
BENCHMARK(BM_Listing_Rovak)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Listing_NlohmannDom)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rovak::bench
