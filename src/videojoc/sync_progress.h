#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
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

// How fast a transfer moves and how long it has left, from its progress reports as they come,
// for the line the command line and the window show beside its bytes.
class RitmeTransferencia {
public:
    using Clock = std::chrono::steady_clock;
    // Nothing moves for this long once every byte has gone: then the other end is storing it.
    static constexpr std::chrono::seconds QUIET{5};

    // The transfer had moved `fets` of its `total` bytes at `ara`. A smaller `fets` or another
    // `total` is a new transfer, and the speed starts again.
    void mostra(std::uint64_t fets, std::uint64_t total, Clock::time_point ara);
    // "12.3 MiB/s, 0:42 restants"; "tots els bytes han arribat; s'està desant…" once every
    // byte moved QUIET ago and the transfer has not ended; empty while nothing can be said yet.
    std::string text(Clock::time_point ara) const;

private:
    struct Mostra {
        Clock::time_point quan;
        std::uint64_t fets;
    };
    // The last few seconds of reports: the speed is that of the recent past, not of the start.
    std::deque<Mostra> m_mostres;
    std::uint64_t m_total = 0;
    Clock::time_point m_ultim_moviment{};
};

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
