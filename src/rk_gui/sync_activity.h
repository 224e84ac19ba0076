#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace rovak::gui {

// What the window knows of the synchronisations, whichever thread ran them:
// the buttons' command lane, the periodic worker or the folder watcher. The
// window's icon and its notifications read it; nothing else depends on it.
struct ActivitatSync {
    // Runs started and not yet ended.
    int en_curs = 0;
    // Runs ended since the program started, so a reader sees a new one.
    std::uint64_t acabades = 0;
    // The last run that ended failed (its request, or the client, did not work).
    bool darrera_fallida = false;
    // What that failure said; empty when the last run went well.
    std::string darrer_error;
};

// A snapshot of the above. Any thread.
ActivitatSync activitat_sync();

// When each game last ended a run that went well, by name, in seconds since the
// epoch: what this program ran, whichever thread ran it. Any thread.
std::map<std::string, std::int64_t> jocs_sincronitzats();

// Called, from the thread that runs it, when a run starts and when it ends:
// the window's loop sleeps until an event, and a hidden window has no other
// way to learn that its icon should change. Empty means nothing is called.
void set_activitat_sync_wake(std::function<void()> wake);

// One run from start to end: counted as under way while it lives, and ended
// when it goes; a run that was told `fallida` ended in failure, any other went well.
class SyncEnCurs {
public:
    SyncEnCurs();
    SyncEnCurs(const SyncEnCurs&) = delete;
    SyncEnCurs& operator=(const SyncEnCurs&) = delete;
    ~SyncEnCurs();

    void fallida(std::string missatge);
    // A game the run synchronised: it counts as synchronised when the run ends well.
    void joc(std::string nom);

private:
    bool m_fallida = false;
    std::vector<std::string> m_jocs;
    std::string m_missatge;
};

}  // namespace rovak::gui
