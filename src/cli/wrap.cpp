#include "cli/wrap.h"

#include <ostream>
#include <thread>

#include "base/quiet_folder.h"
#include "cli/forwarding_child.h"
#include "cli/notificacio.h"
#include "rovak/conflictes.h"
#include "rovak/rovak.h"

namespace rovak::cli {
namespace {

void avisar(std::ostream& err, const std::string& resum, const std::string& cos) {
    err << "rovak: " << resum << "\n" << cos << "\n";
    err.flush();
    notificar(resum, cos);
}

// Says which saves of the game have backups beside them, so a conflict
// never waits unseen in the folder.
void anunciar_conflictes(const std::string& joc, const std::string& carpeta, std::ostream& err) {
    auto conflictes = conflictes_de_carpeta(joc, carpeta);
    if (!conflictes || conflictes->empty()) return;
    std::string cos;
    for (const Conflicte& conflicte : *conflictes) cos += "⚠ " + conflicte.partida + "\n";
    cos += "Resol-los amb: rovak --conflicts";
    avisar(err, "Conflictes a " + joc, cos);
}

// One synchronisation of the game; its folder, when the game is enabled.
// The request lines go to `err` with Rovak's other lines.
std::optional<std::string> sincronitzar(const std::string& nom, const std::string& quan,
                                        const WrapSettings& settings, std::ostream& err) {
    const Registre registre{[&err](std::string_view line) { err << line << '\n'
                                                                << std::flush; },
                            [&err](std::string_view line) { err << line << '\n'
                                                                << std::flush; }};
    Videojoc joc;
    auto sync = Rovak::sync_joc_per_nom(settings.config_path, nom, joc, registre);
    if (!sync) {
        avisar(err, "No s'ha pogut sincronitzar " + nom + " " + quan, sync.error().message);
        return std::nullopt;
    }
    err << sync->report;
    if (sync->save_error) err << sync->save_error->message << "\n";
    err.flush();
    anunciar_conflictes(nom, joc.path, err);
    return joc.path;
}

}  // namespace

int wrap(const std::string& joc, const std::vector<std::string>& command, std::ostream& err,
         const WrapSettings& settings) {
    auto carpeta = sincronitzar(joc, "abans de jugar", settings, err);
    if (!carpeta) err << "rovak: el joc s'inicia igualment.\n";
    err.flush();

    const int status = run_forwarding_signals(command);

    // A folder that cannot be watched gets a plain pause of the quiet time instead.
    if (!carpeta || !wait_until_quiet(*carpeta, settings.quiet, settings.longest))
        std::this_thread::sleep_for(settings.quiet);
    sincronitzar(joc, "després de jugar", settings, err);
    return status;
}

}  // namespace rovak::cli
