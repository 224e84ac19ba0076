#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace rovak
