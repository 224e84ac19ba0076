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
// The synchronisation of one game whose folder changed.
using SyncJocRoutine =
    std::function<std::string(std::optional<std::string> config_path, const std::string& nom)>;

// How long a changed game folder must stay still before it is synchronised:
// a game writes its save in several steps, and a run in the middle would
// upload half of it.
inline constexpr std::chrono::milliseconds WATCH_QUIET{10'000};

struct SyncWorkerSettings {
    std::chrono::milliseconds tick = SYNC_WORKER_TICK;
    // Empty means static_sincronitzar_tots.
    SyncRoutine sincronitzar;
    // Empty means feina::sincronitzar_joc_per_nom.
    SyncJocRoutine sincronitzar_joc;
    // The worker's own command channel. With it, while the period is not 0,
    // the enabled games' folders are watched and a changed one is sent back
    // to the worker as SyncJoc once it has been quiet for `watch_quiet`.
    std::optional<Sender<SyncCommand>> self;
    std::chrono::milliseconds watch_quiet = WATCH_QUIET;
};

// The worker's loop: runs on the calling thread until it receives Stop.
// Each tick it handles every waiting command, then synchronises when the
// period (in seconds) has run out since the last run, sending the report
// over `messages`.
void run_sync_worker(Receiver<SyncCommand> commands, Sender<std::string> messages,
                     SyncWorkerSettings settings = {});

}  // namespace rovak::gui
