/*
 * Searches this computer for folders of saved games and prints them as text or JSON. run_discover
 * passes the games already enabled in the configuration to the search, and whichever step fails
 * first ends the run with status 1. The formatter works only on the resulting list.
 */
#include "cli/discover_command.h"

#include <ostream>

#include "base/text.h"
#include "cli/json_output.h"
#include "rovak/rovak.h"
#include "rovak/versions.h"
#include "videojoc/sync_progress.h"

namespace rovak::cli {

std::string format_descobertes(const std::vector<CarpetaDescoberta>& carpetes) {
    if (carpetes.empty())
        return std::string(tr("No s'ha trobat cap carpeta de partides guardades en aquest ordinador.")) +
               "\n";
    std::string text =
        std::string(tr("Carpetes de partides guardades trobades en aquest ordinador:")) + "\n\n";
    // Set by a folder that is not enabled yet; the closing hint on how to enable one is left out
    // when every folder listed already is.
    bool alguna_nova = false;
    for (const CarpetaDescoberta& carpeta : carpetes) {
        text += "* " + carpeta.joc + " · " + std::string(text_font(carpeta.font)) + "\n";
        text += "    -> " + carpeta.carpeta + "\n";
        text +=
            "    " +
            fill(tr_n("{} fitxer, {}, darrer canvi {}", "{} fitxers, {}, darrer canvi {}", carpeta.fitxers),
                 {std::to_string(carpeta.fitxers), text_mida(carpeta.bytes),
                  data_i_hora(carpeta.darrer_canvi_s)}) +
            "\n";
        if (carpeta.habilitat_com) {
            text += "    " + fill(tr("Ja habilitada com a \"{}\"."), {*carpeta.habilitat_com}) + "\n";
        } else {
            alguna_nova = true;
        }
        text += "\n";
    }
    if (alguna_nova)
        text += std::string(tr("No s'ha habilitat res. Per habilitar-ne una: rovak -a \"<carpeta>\" --name "
                               "\"<nom>\"")) +
                "\n";
    return text;
}

int run_discover(bool json, std::ostream& out, std::ostream& err) {
    // Shared by the three steps that can fail: the message goes to err, and with json the out
    // stream still gets a complete document, so a program reading it has something to parse.
    auto fallida = [&](const Error& error) {
        err << error.text_complet() << "\n";
        if (json) out << json_error("discover", error);
        return 1;
    };
    auto path = Rovak::get_config_path();
    if (!path) return fallida(path.error());
    auto config = read_config_if_any(*path);
    if (!config) return fallida(config.error());
    auto carpetes = descobrir_carpetes(config->videojocs_habilitats.list);
    if (!carpetes) return fallida(carpetes.error());
    out << (json ? json_discover(*carpetes) : format_descobertes(*carpetes));
    return 0;
}

}  // namespace rovak::cli
