#include "rovak/editar_joc.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "rovak/rovak.h"

namespace rovak {
namespace {

// One folder however it is written; a folder that is not there can only be compared as written.
bool mateixa_carpeta(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
}

std::string entre_cometes(const std::string& text) {
    return "\"" + text + "\"";
}

// What the edit of the entry `abans` into `despres` changed, for the user.
std::string text_edicio(const VideojocConfig& abans, const VideojocConfig& despres, bool carpeta_nova) {
    std::string text;
    if (abans.nom != despres.nom) {
        text = "'" + abans.nom + "' ara es diu '" + despres.nom + "'.";
    } else {
        text = "'" + despres.nom + "' editat.";
    }
    if (abans.path != despres.path)
        text +=
            " Carpeta: ara " + entre_cometes(despres.path) + " (abans " + entre_cometes(abans.path) + ").";
    if (abans.nom != despres.nom)
        text += " Al servidor, les partides desades com a '" + abans.nom +
                "' s'hi queden; la propera sincronització durà les d'aquesta carpeta a '" + despres.nom +
                "'.";
    if (abans.recursiu != despres.recursiu)
        text += despres.recursiu ? " Ara també sincronitza els fitxers de les subcarpetes."
                                 : " Ara només sincronitza els fitxers que són directament a la carpeta; les "
                                   "partides de les subcarpetes es queden al servidor tal com són.";
    if (carpeta_nova)
        text +=
            " La propera sincronització compararà la carpeta amb el servidor des de zero: "
            "no esborrarà res i, on les dues versions difereixin, conservarà totes dues.";
    return text;
}

}  // namespace

Result<EdicioJoc> editar_joc(Rovak& rovak, const std::string& nom, const std::string& path,
                             const std::string& nou_nom, const std::string& nou_path, bool recursiu) {
    if (nou_nom.empty()) return EdicioJoc{false, "El nom del joc no pot quedar buit."};
    struct stat st {};
    if (::stat(nou_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return EdicioJoc{false, entre_cometes(nou_path) + " no existeix."};

    EdicioJoc out;
    RK_TRY_VOID(rovak.editar_config([&](RovakConfig& actual) {
        auto& list = actual.videojocs_habilitats.list;
        const auto entry = std::find_if(list.begin(), list.end(), [&](const VideojocConfig& joc) {
            return joc.nom == nom && joc.path == path;
        });
        if (entry == list.end()) {
            out.text = entre_cometes(nom) + " no era un joc habilitat.";
            return false;
        }
        for (auto altre = list.begin(); altre != list.end(); ++altre) {
            if (altre == entry) continue;
            if (altre->nom == nou_nom) {
                out.text = "El nom '" + nou_nom + "' ja és el del joc de la carpeta " +
                           entre_cometes(altre->path) + ". Trieu-ne un altre.";
                return false;
            }
            if (mateixa_carpeta(altre->path, nou_path)) {
                out.text = "La carpeta " + entre_cometes(nou_path) + " ja és la del joc '" + altre->nom +
                           "'. Trieu-ne una altra.";
                return false;
            }
        }
        if (entry->nom == nou_nom && entry->path == nou_path && entry->recursiu == recursiu) {
            out.text = "'" + nom + "' no ha canviat.";
            return false;
        }
        const VideojocConfig abans = *entry;
        const bool carpeta_nova = !mateixa_carpeta(abans.path, nou_path);
        entry->nom = nou_nom;
        entry->path = nou_path;
        entry->recursiu = recursiu;
        if (carpeta_nova || abans.nom != nou_nom) entry->partides_guardades.clear();
        out.feta = true;
        out.text = text_edicio(abans, *entry, carpeta_nova || abans.nom != nou_nom);
        return true;
    }));
    return out;
}

}  // namespace rovak
