#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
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

// A size as it is shown: whole bytes under 1 KiB, else KiB, MiB or GiB with one decimal
// ("512 B", "4.0 KiB", "1.5 MiB", "2.0 GiB").
inline std::string text_mida(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    constexpr const char* UNITATS[] = {"KiB", "MiB", "GiB"};
    double valor = static_cast<double>(bytes) / 1024.0;
    std::size_t unitat = 0;
    // Rounded as it is shown, so that 1023.96 KiB reads "1.0 MiB" rather than "1024.0 KiB".
    while (unitat + 1 < std::size(UNITATS) && valor >= 1023.95) {
        valor /= 1024.0;
        ++unitat;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", valor, UNITATS[unitat]);
    return text;
}

}  // namespace rovak
