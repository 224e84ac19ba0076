#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/registre.h"

namespace rovak {

// Watches the folders of the enabled games (inotify) and calls `on_quiet`
// with a game's name once its folder has changed and then been still for
// `quiet`. The game list is read from the configuration file and read again
// whenever that file changes, so the watches follow games added or removed
// by any front end. A folder that cannot be watched is said once to the
// `registre` and left to the periodic synchronisation.
//
// The callback runs on the watcher's own thread.
class SaveFolderWatcher {
public:
    using OnQuiet = std::function<void(const std::string& nom)>;

    SaveFolderWatcher(std::optional<std::string> config_path, std::chrono::milliseconds quiet,
                      Registre registre, OnQuiet on_quiet);
    // Stops the thread and waits for it.
    ~SaveFolderWatcher();
    SaveFolderWatcher(const SaveFolderWatcher&) = delete;
    SaveFolderWatcher& operator=(const SaveFolderWatcher&) = delete;

private:
    struct State;
    void run(std::chrono::milliseconds quiet, OnQuiet on_quiet);
    void say(const std::string& line) const;

    Registre m_registre;
    std::unique_ptr<State> m_state;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace rovak
