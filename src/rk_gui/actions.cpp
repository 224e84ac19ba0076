// The user's actions. Each builds a fresh client core from the configuration
// file, so the window never holds stale configuration, and reports by
// replacing the activity text. None of them ends the program on failure.
#include <string>
#include <utility>

#include "rk_gui/app_state.h"
#include "rk_gui/client.h"
#include "rk_gui/progress.h"
#include "rk_gui/rk_gui.h"
#include "rk_gui/storage.h"
#include "rovak/rovak.h"

namespace rovak::gui {

namespace {

// The text for an operation the core may refuse: its refusal, its failure, or the success text.
std::string outcome_text(const Result<UserOutcome>& result, std::string success) {
    if (!result) return result.error().message;
    if (*result) return **result;
    return success;
}

}  // namespace

void RkGUI::afegir_joc(std::string path, std::string nom) {
    auto rovak = client_or_report(config_path, activitat);
    if (!rovak) return;
    activitat = outcome_text(rovak->afegir_joc(path, nom), "'" + nom + "' afegit correctament");
}

void RkGUI::eliminar_joc(const Videojoc& joc) {
    auto rovak = client_or_report(config_path, activitat);
    if (!rovak) return;
    const std::string nom = joc.nom;
    activitat = outcome_text(rovak->eliminar_joc(nom), "'" + nom + "' eliminat correctament");
}

void RkGUI::sincronitzar_joc(Videojoc& joc) {
    auto result = Rovak::sync_joc_i_guardar(config_path, joc, registre_consola());
    if (!result) {
        activitat = trim_report(result.error().message);
        return;
    }
    activitat = trim_report(result->report);
    if (result->save_error) activitat += "\n" + result->save_error->message;
}

void RkGUI::sincronitzar_tots() {
    activitat = static_sincronitzar_tots(config_path);
}

void RkGUI::eliminar_joc_remot(const std::string& nom) {
    auto rovak = client_or_report(config_path, activitat);
    if (!rovak) return;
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
    if (auto rovak = client_or_report(config_path, activitat)) {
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
