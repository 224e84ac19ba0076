// The work of the user's actions, run on the command worker. Each builds a
// fresh client core from the configuration file, so the window never holds
// stale configuration, and returns the text it reports. None of them ends the
// program on failure.
#include "rk_gui/actions.h"

#include <string>
#include <utility>

#include "base/url_text.h"
#include "rk_gui/app_state.h"
#include "rk_gui/client.h"
#include "rk_gui/progress.h"
#include "rk_gui/sync_activity.h"
#include "rovak/rovak.h"
#include "videojoc/decisio.h"

namespace rovak::gui::feina {

namespace {

// The text for an operation the core may refuse: its refusal, its failure, or the success text.
std::string outcome_text(const Result<UserOutcome>& result, std::string success) {
    if (!result) return result.error().text_complet();
    if (*result) return **result;
    return success;
}

// The trimmed report of one game's run, with the failure to keep its known saves, if any;
// either failure is what `en_curs` ends with.
std::string text_sync_joc(const Result<Rovak::SyncJoc>& result, const std::string& nom, SyncEnCurs& en_curs) {
    if (!result) {
        std::string text = trim_report(result.error().text_complet());
        en_curs.fallida(text);
        return text;
    }
    std::string text = trim_report(result->report);
    // Set apart from the report by an empty line, as a run of every game sets them apart.
    if (!result->avisos.empty()) text += "\n";
    for (const std::string& avis : result->avisos) text += "\n" + avis;
    if (result->save_error) {
        text += "\n" + result->save_error->message;
        en_curs.fallida(result->save_error->message);
    } else {
        en_curs.joc(nom);
    }
    return text;
}

}  // namespace

std::string afegir_joc(const std::optional<std::string>& config_path, const std::string& path,
                       const std::string& nom, bool recursiu) {
    std::string text;
    auto rovak = client_or_report(config_path, text);
    if (!rovak) return text;
    auto afegit = rovak->afegir_joc(path, nom, recursiu);
    std::string success = "'" + nom + "' afegit correctament";
    if (const auto subcarpetes = subcarpetes_amb_fitxers(path); !subcarpetes.empty() && !recursiu)
        success += "\n" + avis_subcarpetes_en_afegir(path, subcarpetes);
    return outcome_text(afegit, std::move(success));
}

std::string eliminar_joc(const std::optional<std::string>& config_path, const std::string& nom) {
    std::string text;
    auto rovak = client_or_report(config_path, text);
    if (!rovak) return text;
    return outcome_text(rovak->eliminar_joc(nom), "'" + nom + "' eliminat correctament");
}

std::string sincronitzar_joc(const std::optional<std::string>& config_path, const Videojoc& joc_donat,
                             SyncProgress* progress) {
    SyncEnCurs en_curs;
    Videojoc joc = Videojoc::from(joc_donat);
    auto result = Rovak::sync_joc_i_guardar(config_path, joc, registre_consola(), progress);
    return text_sync_joc(result, joc.nom, en_curs);
}

std::string sincronitzar_joc_per_nom(const std::optional<std::string>& config_path, const std::string& nom) {
    SyncEnCurs en_curs;
    Videojoc joc;
    auto result = Rovak::sync_joc_per_nom(config_path, nom, joc, registre_consola());
    return text_sync_joc(result, nom, en_curs);
}

std::string eliminar_joc_remot(const std::optional<std::string>& config_path, const std::string& nom) {
    std::string text;
    auto rovak = client_or_report(config_path, text);
    if (!rovak) return text;
    // Any answer of the server counts as done (an unknown game reads the same);
    // a request that never reached it did not delete anything.
    if (auto deleted = rovak->api->delete_videojoc(nom); !deleted) return deleted.error().message;
    return "'" + nom + "' eliminat correctament del nuvol";
}

std::optional<std::string> guardar_servidor(const std::optional<std::string>& config_path,
                                            const FormulariConfig& editat,
                                            const std::optional<FormulariConfig>& llegit) {
    std::string text;
    auto rovak = client_or_report(config_path, text);
    if (!rovak) return text;
    // A field the user left as it was read keeps what the file holds now: another
    // writer may have changed it since, and the form may have been filled in part only.
    const auto canviat = [&](auto FormulariConfig::*camp) {
        return !llegit || editat.*camp != (*llegit).*camp;
    };
    auto saved = rovak->editar_config([&](RovakConfig& actual) {
        const RovakConfig abans = actual;
        // The rest of the server table (the CA file) is not the form's to change.
        if (canviat(&FormulariConfig::url)) actual.server.url = editat.url;
        if (canviat(&FormulariConfig::usuari)) actual.server.usuari = editat.usuari;
        if (canviat(&FormulariConfig::contrasenya)) actual.server.contrasenya = editat.contrasenya;
        if (llegit && editat.historial.versions_per_partida != llegit->historial.versions_per_partida)
            actual.historial.versions_per_partida = editat.historial.versions_per_partida;
        if (llegit && editat.historial.mida_maxima_mib != llegit->historial.mida_maxima_mib)
            actual.historial.mida_maxima_mib = editat.historial.mida_maxima_mib;
        return !(actual == abans);
    });
    if (!saved) return saved.error().message;
    return std::nullopt;
}

Result<FormulariConfig> llegir_formulari(const std::optional<std::string>& config_path) {
    std::string path;
    if (config_path) {
        path = *config_path;
    } else {
        RK_TRY_ASSIGN(path, Rovak::get_config_path());
    }
    RK_TRY_ASSIGN(RovakConfig config, load_config(path));
    return FormulariConfig{std::move(config.server.url), std::move(config.server.usuari),
                           std::move(config.server.contrasenya), config.historial};
}

Result<std::string> probar_servidor(const std::optional<std::string>& config_path) {
    RK_TRY_ASSIGN(Rovak rovak, Rovak::default_(config_path, registre_consola()));
    const bool connectat = rovak.api->probar_connexio();
    return std::string(connectat ? "✔ Conectat" : "❌ Desconectat") + " (" +
           url_sense_credencials(rovak.config.server.url) + ")";
}

ErrorConfiguracio error_configuracio(const std::optional<std::string>& config_path, std::string missatge) {
    ErrorConfiguracio error;
    error.missatge = std::move(missatge);
    if (config_path) {
        error.path = *config_path;
    } else if (auto path = Rovak::get_config_path()) {
        error.path = std::move(*path);
    }
    error.fitxer = identitat_fitxer(error.path);
    return error;
}

bool configuracio_canviada(const ErrorConfiguracio& error) {
    return identitat_fitxer(error.path) != error.fitxer;
}

EdicioJoc editar_joc(const std::optional<std::string>& config_path, const JocEditat& joc,
                     const std::string& path, const std::string& nom, bool recursiu) {
    std::string text;
    auto rovak = client_or_report(config_path, text);
    if (!rovak) return EdicioJoc{false, text};
    auto edicio = rovak::editar_joc(*rovak, joc.nom, joc.path, nom, path, recursiu);
    if (!edicio) return EdicioJoc{false, edicio.error().message};
    return *edicio;
}

Result<std::vector<Videojoc>> jocs_habilitats(const std::optional<std::string>& config_path) {
    RK_TRY_ASSIGN(Rovak rovak, Rovak::default_(config_path, registre_consola()));
    rovak.load_local_jocs();
    std::vector<Videojoc> jocs;
    jocs.reserve(rovak.jocs.size());
    for (const Videojoc& joc : rovak.jocs) jocs.push_back(Videojoc::from(joc));
    return jocs;
}

Result<std::vector<VideojocConfig>> jocs_configurats(const std::optional<std::string>& config_path) {
    RK_TRY_ASSIGN(Rovak rovak, Rovak::default_(config_path, registre_consola()));
    return std::move(rovak.config.videojocs_habilitats.list);
}

Result<std::vector<std::string>> jocs_remots(const std::optional<std::string>& config_path) {
    RK_TRY_ASSIGN(Rovak rovak, Rovak::default_(config_path, registre_consola()));
    return rovak.get_videojocs_remots(true);
}

Result<std::map<std::string, Pendents>> pendents_jocs(const std::optional<std::string>& config_path) {
    // Quiet: it runs every few minutes, and its requests are no news to the user.
    RK_TRY_ASSIGN(Rovak rovak, Rovak::default_(config_path, Registre{}));
    RK_TRY_ASSIGN(Rovak::Sincronitzacio prova, rovak.sincronitzar(std::nullopt, true));
    std::map<std::string, Pendents> pendents;
    for (const Rovak::JocSincronitzat& joc : prova.jocs)
        if (!joc.omes) pendents[joc.nom] = comptar_pendents(joc.resultat.partides);
    return pendents;
}

Result<std::vector<CarpetaDescoberta>> carpetes_descobertes(const std::optional<std::string>& config_path) {
    std::string path;
    if (config_path) {
        path = *config_path;
    } else {
        RK_TRY_ASSIGN(path, Rovak::get_config_path());
    }
    RK_TRY_ASSIGN(RovakConfig config, read_config_if_any(path));
    return descobrir_carpetes(config.videojocs_habilitats.list);
}

}  // namespace rovak::gui::feina

namespace rovak::gui {

Pendents comptar_pendents(const std::vector<ResultatPartida>& partides) {
    Pendents pendents;
    for (const ResultatPartida& partida : partides) {
        switch (partida.accio) {
            case Accio::PujarLocalModificat:
            case Accio::PujarLocal:
            case Accio::EliminarRemot:
                ++pendents.aqui;
                break;
            case Accio::DescarregarRemotModificat:
            case Accio::DescarregarRemota:
            case Accio::EliminarLocal:
                ++pendents.servidor;
                break;
            case Accio::Conflicte:
                ++pendents.conflictes;
                break;
            case Accio::PartidaOk:
                break;
        }
    }
    return pendents;
}

}  // namespace rovak::gui
