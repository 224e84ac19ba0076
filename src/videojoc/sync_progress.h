#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace rovak {

// What a synchronisation tells while it runs, called on the thread that runs
// it. It only informs: nothing an observer does changes the run, and a run
// without an observer behaves the same.
class SyncProgress {
public:
    virtual ~SyncProgress() = default;
    // A game's run starts, before its folder is scanned.
    virtual void joc(const std::string& nom) { (void)nom; }
    // The run comes to save `index` (from 1) of the `total` names it compares.
    virtual void partida(const std::string& nom, std::size_t index, std::size_t total) {
        (void)nom;
        (void)index;
        (void)total;
    }
    // The transfer under way has moved `fets` of its `total` bytes (0 when unknown).
    virtual void bytes(std::uint64_t fets, std::uint64_t total) {
        (void)fets;
        (void)total;
    }
};

// A transfer's progress as it is shown, the command line's and the window's alike: "1.5 / 12.0 MiB".
inline std::string text_bytes_fets(std::uint64_t fets, std::uint64_t total) {
    constexpr double MIB = 1024.0 * 1024.0;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f / %.1f MiB", static_cast<double>(fets) / MIB,
                  static_cast<double>(total) / MIB);
    return text;
}

}  // namespace rovak
