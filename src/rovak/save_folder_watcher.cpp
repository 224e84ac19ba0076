#include "rovak/save_folder_watcher.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "base/inotify.h"
#include "base/text.h"
#include "rovak/config.h"
#include "rovak/rovak.h"

namespace rovak {
namespace {

using Clock = std::chrono::steady_clock;
using fs_iterator = std::filesystem::recursive_directory_iterator;

// How often the thread looks at its stop flag while nothing happens.
constexpr std::chrono::milliseconds STOP_CHECK{200};

std::string parent_folder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The most subfolders of one game that are watched: each takes one of the user's inotify watches.
constexpr std::size_t MAX_SUBCARPETES_VIGILADES = 1000;

// The subfolders of a game that includes them, as they are now; never through a link. One made
// later is watched from the next change of the list, which its game's next run makes when it
// finds saves in it: the change of its parent has started that run already.
std::vector<std::string> subcarpetes_de(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    fs_iterator it(folder, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs_iterator() && out.size() < MAX_SUBCARPETES_VIGILADES; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) out.push_back(it->path().string());
    }
    return out;
}

// The enabled games' folders, each with the names of the games kept in it; for a game that
// includes its subfolders, those too.
std::map<std::string, std::vector<std::string>> game_folders(const std::string& config_path) {
    std::map<std::string, std::vector<std::string>> out;
    auto config = load_config(config_path);
    if (!config) return out;
    for (const VideojocConfig& joc : config->videojocs_habilitats.list) {
        out[joc.path].push_back(joc.nom);
        if (!joc.recursiu) continue;
        for (const std::string& sub : subcarpetes_de(joc.path)) out[sub].push_back(joc.nom);
    }
    return out;
}

class Watches {
public:
    using Say = std::function<void(const std::string&)>;
    Watches(Inotify& inotify, Say say) : m_inotify(inotify), m_say(std::move(say)) {}

    // Brings the watches in line with the configuration's game list.
    void follow(const std::map<std::string, std::vector<std::string>>& folders) {
        for (auto it = m_by_folder.begin(); it != m_by_folder.end();) {
            if (folders.count(it->first) == 0) {
                forget(it->second);
                it = m_by_folder.erase(it);
            } else {
                ++it;
            }
        }
        m_games.clear();
        for (const auto& [folder, noms] : folders) {
            auto known = m_by_folder.find(folder);
            int watch = -1;
            if (known != m_by_folder.end()) {
                watch = known->second;
            } else if (auto added = m_inotify.add_folder(folder)) {
                watch = *added;
                m_by_folder[folder] = watch;
                m_unwatchable.erase(folder);
            } else if (m_unwatchable.insert(folder).second) {
                m_say(fill(tr("{}. Es sincronitzarà amb el període."), {added.error().message}));
            }
            // A folder that cannot be watched now gets another try with the next change of the list.
            if (watch >= 0) {
                auto& games = m_games[watch];
                games.insert(games.end(), noms.begin(), noms.end());
            }
        }
    }

    const std::vector<std::string>* games(int watch) const {
        auto it = m_games.find(watch);
        return it == m_games.end() ? nullptr : &it->second;
    }
    const std::map<int, std::vector<std::string>>& all() const { return m_games; }

private:
    // Two folders of one inode share a watch; it goes only when neither is watched.
    void forget(int watch) {
        int users = 0;
        for (const auto& [folder, w] : m_by_folder) users += (w == watch);
        if (users <= 1) m_inotify.remove(watch);
    }

    Inotify& m_inotify;
    Say m_say;
    std::map<std::string, int> m_by_folder;
    std::map<int, std::vector<std::string>> m_games;
    std::set<std::string> m_unwatchable;
};

}  // namespace

struct SaveFolderWatcher::State {
    State(std::string path, Inotify watcher, Watches::Say say)
        : config_path(std::move(path)), inotify(std::move(watcher)), watches(inotify, std::move(say)) {}

    std::string config_path;
    Inotify inotify;
    std::optional<int> config_watch;
    Watches watches;
};

SaveFolderWatcher::SaveFolderWatcher(std::optional<std::string> config_path, std::chrono::milliseconds quiet,
                                     Registre registre, OnQuiet on_quiet)
    : m_registre(std::move(registre)) {
    if (!config_path) {
        auto path = Rovak::get_config_path();
        if (!path) {
            say(path.error().message);
            return;
        }
        config_path = std::move(*path);
    }
    auto inotify = Inotify::open();
    if (!inotify) {
        say(fill(tr("{}. Es sincronitzarà amb el període."), {inotify.error().message}));
        return;
    }
    m_state = std::make_unique<State>(std::move(*config_path), std::move(*inotify),
                                      [this](const std::string& line) { say(line); });
    // The configuration is replaced by a rename, so its folder is what can be watched.
    if (auto watch = m_state->inotify.add_folder(parent_folder(m_state->config_path)))
        m_state->config_watch = *watch;
    m_state->watches.follow(game_folders(m_state->config_path));
    m_thread = std::thread(&SaveFolderWatcher::run, this, quiet, std::move(on_quiet));
}

void SaveFolderWatcher::say(const std::string& line) const {
    if (m_registre.avis) m_registre.avis(line);
}

SaveFolderWatcher::~SaveFolderWatcher() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

void SaveFolderWatcher::run(std::chrono::milliseconds quiet, OnQuiet on_quiet) {
    Inotify* inotify = &m_state->inotify;
    const std::optional<int>& config_watch = m_state->config_watch;
    Watches& watches = m_state->watches;
    const std::string& config_path = m_state->config_path;
    std::map<std::string, Clock::time_point> due;  // game -> when its folder has been quiet long enough
    while (!m_stop) {
        auto timeout = STOP_CHECK;
        const auto now = Clock::now();
        for (const auto& [nom, when] : due)
            timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(when - now));
        auto changes = inotify->changes(std::max(timeout, std::chrono::milliseconds(0)));
        if (!changes) {
            say(changes.error().message);
            return;
        }
        bool list_changed = false;
        for (int watch : *changes) {
            if (config_watch && watch == *config_watch) list_changed = true;
            // A lost queue may have hidden a change anywhere.
            if (watch == -1) {
                list_changed = true;
                for (const auto& [w, noms] : watches.all())
                    for (const auto& nom : noms) due[nom] = Clock::now() + quiet;
            } else if (const auto* noms = watches.games(watch)) {
                for (const auto& nom : *noms) due[nom] = Clock::now() + quiet;
            }
        }
        if (list_changed) {
            watches.follow(game_folders(config_path));
            // A game removed meanwhile is not synchronised any more.
            std::erase_if(due, [&](const auto& entry) {
                for (const auto& [w, noms] : watches.all())
                    if (std::find(noms.begin(), noms.end(), entry.first) != noms.end()) return false;
                return true;
            });
        }
        for (auto it = due.begin(); it != due.end();) {
            if (Clock::now() >= it->second && !m_stop) {
                on_quiet(it->first);
                it = due.erase(it);
            } else {
                ++it;
            }
        }
    }
}

}  // namespace rovak
