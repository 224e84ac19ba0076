// Runs the benchmarks, then sets the figures that the goals compare side by side
// (each ratio from this one run, so a busy machine slows both sides alike).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Prints the usual console output and also keeps the throughput by benchmark name, because the two
// sides of a comparison are reported at different times and can only be paired once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Failed or skipped runs have no usable rate, and aggregates (mean, median) would add
            // entries that are not measurements.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            auto it = run.counters.find("bytes_per_second");
            // With repetitions, the last run of a name replaces the earlier ones.
            if (it != run.counters.end()) m_rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // "name: X MB/s" and, for a comparison, "= N x other" with the goal.
    void summary() const {
        std::printf("\nGoals (MB/s = 10^6 bytes per second; ratios from this run):\n");
        // The names must match the registered ones exactly, arguments and "/real_time" suffix
        // included (268435456 is 256 MiB); a name that matches nothing drops its line without a
        // message.
        line("Hashing (1 MiB reads, EVP)", "BM_HashFile/268435456/real_time",
             "BM_Sha256sumTool/268435456/real_time", 1000, 3);
        line("Content encoding (input bytes)", "BM_Encode_Rovak", "BM_Encode_NlohmannDom", 300, 10);
        line("Content decoding (JSON text)", "BM_Decode_Rovak", "BM_Decode_NlohmannDom", 1500, 10);
        line("Streamed decoding, 16 KiB pieces", "BM_Decode_RovakStreaming/16384", "BM_Decode_NlohmannDom",
             1500, 10);
        line("  scalar kernel", "BM_Decode_RovakKernel/0", "BM_Decode_NlohmannDom", 0, 0);
        line("  AVX2 kernel", "BM_Decode_RovakKernel/1", "BM_Decode_NlohmannDom", 0, 0);
        line("  AVX-512 kernel", "BM_Decode_RovakKernel/2", "BM_Decode_NlohmannDom", 0, 0);
        line("Content decoding vs RapidJSON SAX", "BM_Decode_Rovak", "BM_Decode_RapidJsonSax", 0, 0);
        line("Listing decoding, 100000 entries", "BM_Listing_Rovak/100000", "BM_Listing_NlohmannDom/100000",
             0, 0);
    }

private:
    // A goal of 0 means that none is printed. Rates of 1.5e9 for `ours` and 1e8 for `theirs` print
    // 1500.0 MB/s and 15.0 x, which meets goals of 1500 and 10.
    void line(const char* what, const std::string& ours, const std::string& theirs, double goal_mbs,
              double goal_ratio) const {
        auto a = m_rates.find(ours);
        auto b = m_rates.find(theirs);
        // A filter on the command line may have left this benchmark out. When only the other side
        // is missing, the rate is still printed, without the ratio.
        if (a == m_rates.end()) return;
        double mbs = a->second / 1e6;
        std::printf("  %-36s %9.1f MB/s", what, mbs);
        if (goal_mbs > 0) std::printf(" (goal %.0f: %s)", goal_mbs, mbs >= goal_mbs ? "met" : "NOT met");
        if (b != m_rates.end() && b->second > 0) {
            double ratio = a->second / b->second;
            std::printf("  %6.1f x %s", ratio, theirs.c_str());
            if (goal_ratio > 0)
                std::printf(" (goal %.0f x: %s)", goal_ratio, ratio >= goal_ratio ? "met" : "NOT met");
        }
        std::printf("\n");
    }

    std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever is left is a mistake.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must follow the run, since the reporter's map is filled while the benchmarks report.
    reporter.summary();
    benchmark::Shutdown();
    return 0;
}
