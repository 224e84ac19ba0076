#include "rk_gui/app_state.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "rk_gui/progress.h"
#include "rk_gui/sync_activity.h"
#include "rovak/rovak.h"
#include "rovak/versions.h"

namespace rovak::gui {

RkGUI create_rk_gui(const Storage* storage) {
    RkGUI app;
    if (auto record = stored_record(storage)) apply_saved_record(app, *record);
    return app;
}

std::optional<SavedRecord> stored_record(const Storage* storage) {
    if (storage == nullptr) return std::nullopt;
    const auto text = storage->get_string(STORAGE_KEY_APP);
    if (!text) return std::nullopt;
    return read_record(*text);
}

std::string trim_report(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

void RkGUI::mostrar_informe(std::string report) {
    activitat = std::move(report);
    informe_datat = activitat;
    informe_hora = data_i_hora(std::time(nullptr));
}

void RkGUI::save(Storage* storage) {
    print_line("Guardant opcions.");
    // Without a store there is nowhere to keep the record; the window runs on with its live values.
    if (storage == nullptr) return;
    if (const auto stored = stored_record(storage)) {
        print_line(
            "Comprovem si hem de iniciar thread: " + std::to_string(config_sincronitzar_cada_x_minuts) +
            " vs " + std::to_string(stored->config_sincronitzar_cada_x_minuts));
        if (stored->config_sincronitzar_cada_x_minuts != config_sincronitzar_cada_x_minuts)
            config_sync_thread();
    }
    // Runs the worker ended while the dashboard was not drawn are kept as well.
    for (const auto& [nom, quan] : jocs_sincronitzats()) {
        std::int64_t& darrera = darreres_sincronitzacions[nom];
        darrera = std::max(darrera, quan);
    }
    storage->set_string(STORAGE_KEY_APP, write_record(saved_record_of(*this)));
}

std::string static_sincronitzar_tots(std::optional<std::string> config_path, SyncProgress* progress) {
    print_line("Sincronitzant jocs...");
    SyncEnCurs en_curs;
    std::string report;
    auto rovak = Rovak::default_(std::move(config_path), registre_consola());
    if (!rovak) {
        report = rovak.error().text_complet();
        en_curs.fallida(report);
    } else {
        rovak->set_progress(progress);
        auto fet = rovak->sincronitzar(std::nullopt, false);
        // A failed run hands its message back in place of the report, so it reaches
        // the activity text; the window and the worker go on. A run whose known saves
        // could not be kept fails as well, as the command line's does.
        if (!fet) {
            report = fet.error().text_complet();
            en_curs.fallida(report);
        } else if (fet->save_error) {
            report = fet->save_error->text_complet();
            en_curs.fallida(report);
        } else {
            report = std::move(fet->report);
            for (const Rovak::JocSincronitzat& joc : fet->jocs)
                if (!joc.omes) en_curs.joc(joc.nom);
        }
        // Games left out of the run, such as one whose folder is missing, are said here too.
        for (const std::string& avis : rovak->avisos) report += "\n" + avis;
    }
    print_line("Sincronitzant jocs... Fet!");
    return trim_report(report);
}

}  // namespace rovak::gui
