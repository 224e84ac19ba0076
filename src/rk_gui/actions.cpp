// The user's actions. Each builds a fresh client core from the configuration
// file, so the window never holds stale configuration, and reports by
// replacing the activity text. None of them ends the program on failure.
#include <algorithm>
#include <string>
#include <utility>

#include "rk_gui/app_state.h"
#include "rk_gui/rk_gui.h"
#include "rk_gui/storage.h"
#include "rovak/rovak.h"
#include "rovak/sync_lock.h"

namespace rovak::gui {

namespace {

// The text for an operation the core may refuse: its refusal, its failure, or the success text.
std::string outcome_text(const Result<UserOutcome>& result, std::string success) {
    if (!result) return result.error().message;
    if (*result) return **result;
    return success;
}

// Keeps the hashes a single-game run learnt, so the next run of that game
// does not see every file as changed on both sides. The first entry with the
// game's name and folder is the one the dashboard's list was loaded from.
// The game removed from the file meanwhile stays removed.
Result<void> keep_known_hashes(Rovak& rovak, const Videojoc& joc) {
    return rovak.desar_partides_conegudes({{joc.nom, joc.path, joc.partides_guardades_list()}});
}

}  // namespace

void RkGUI::afegir_joc(std::string path, std::string nom) {
    auto rovak = Rovak::default_(config_path);
    if (!rovak) {
        activitat = rovak.error().message;
        return;
    }
    activitat = outcome_text(rovak->afegir_joc(path, nom), "'" + nom + "' afegit correctament");
}

void RkGUI::eliminar_joc(const Videojoc& joc) {
    auto rovak = Rovak::default_(config_path);
    if (!rovak) {
        activitat = rovak.error().message;
        return;
    }
    const std::string nom = joc.nom;
    activitat = outcome_text(rovak->eliminar_joc(nom), "'" + nom + "' eliminat correctament");
}

void RkGUI::sincronitzar_joc(Videojoc& joc) {
    // The same lock as every other synchronisation of this configuration: the
    // background worker or the command line may be running one right now.
    auto path = config_path ? Result<std::string>(*config_path) : Rovak::get_config_path();
    if (!path) {
        activitat = path.error().message;
        return;
    }
    auto lock = SyncLock::acquire(*path);
    if (!lock) {
        activitat = lock.error().message;
        return;
    }
    auto rovak = Rovak::default_(*path);
    if (!rovak) {
        activitat = rovak.error().message;
        return;
    }
    // The file is read under the lock, so the known saves are the latest ones
    // and not those the dashboard loaded before another run changed them.
    const auto& list = rovak->config.videojocs_habilitats.list;
    const auto entry = std::find_if(list.begin(), list.end(), [&](const VideojocConfig& config) {
        return config.nom == joc.nom && config.path == joc.path;
    });
    if (entry != list.end())
        joc = Videojoc::from(joc).with_partides_guardades_list(entry->partides_guardades);
    auto report = rovak->sync_joc(joc, false);
    if (!report) {
        activitat = trim_report(report.error().message);
        return;
    }
    activitat = trim_report(*report);
    if (auto kept = keep_known_hashes(*rovak, joc); !kept) activitat += "\n" + kept.error().message;
}

void RkGUI::sincronitzar_tots() {
    activitat = static_sincronitzar_tots(config_path);
}

void RkGUI::eliminar_joc_remot(const std::string& nom) {
    auto rovak = Rovak::default_(config_path);
    if (!rovak) {
        activitat = rovak.error().message;
        return;
    }
    // Any answer of the server counts as done (an unknown game reads the same);
    // a request that never reached it did not delete anything.
    if (auto deleted = rovak->api->delete_videojoc(nom); !deleted) {
        activitat = deleted.error().message;
        return;
    }
    activitat = "'" + nom + "' eliminat correctament del nuvol";
}

void RkGUI::guardar_configuracio(std::string url, std::string usuari, std::string contrasenya,
                                 Storage* storage) {
    auto rovak = Rovak::default_(config_path);
    if (!rovak) {
        activitat = rovak.error().message;
    } else {
        auto saved = rovak->editar_config([&](RovakConfig& actual) {
            actual.server = {std::move(url), std::move(usuari), std::move(contrasenya)};
            return true;
        });
        if (!saved) activitat = saved.error().message;
    }
    // The window's own options are saved even when the configuration file is
    // unusable: they do not depend on it.
    save(storage);
    if (storage == nullptr) return;
    if (auto flushed = storage->flush(); !flushed) activitat = flushed.error().message;
}

}  // namespace rovak::gui
