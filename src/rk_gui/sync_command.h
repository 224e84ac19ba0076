#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace rovak::gui {

// A command to the background sync worker.
struct SyncCommand {
    struct Stop {};
    struct SetPath {
        std::optional<std::string> path;
    };
    struct SetInterval {
        std::uint64_t seconds = 0;
    };
    // One game whose folder changed: synchronise it now, apart from the period.
    struct SyncJoc {
        std::string nom;
    };
    std::variant<Stop, SetPath, SetInterval, SyncJoc> value;
};

}  // namespace rovak::gui
