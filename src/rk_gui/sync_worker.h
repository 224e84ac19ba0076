#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "rk_gui/channel.h"
#include "rk_gui/sync_command.h"

namespace rovak::gui {

// How often the worker looks at its commands and at the clock.
inline constexpr std::chrono::milliseconds SYNC_WORKER_TICK{60'000};

// The full synchronisation the worker runs each period.
using SyncRoutine = std::function<std::string(std::optional<std::string> config_path)>;

struct SyncWorkerSettings {
    std::chrono::milliseconds tick = SYNC_WORKER_TICK;
    // Empty means static_sincronitzar_tots.
    SyncRoutine sincronitzar;
};

// The worker's loop: runs on the calling thread until it receives Stop.
// Each tick it handles every waiting command, then synchronises when the
// period (in seconds) has run out since the last run, sending the report
// over `messages`.
void run_sync_worker(Receiver<SyncCommand> commands, Sender<std::string> messages,
                     SyncWorkerSettings settings = {});

}  // namespace rovak::gui
