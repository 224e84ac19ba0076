/*
 * Renames, moves or re-scopes one entry of the enabled games and words the outcome for the user.
 * The new name and folder are checked first; the other checks run inside the callback given to
 * editar_config, on the configuration it passes in, and the callback returns true only once it has
 * changed the entry. A refusal is an ordinary result with feta false and a text, so callers must
 * look at feta and not only for an error.
 */
#include "rovak/editar_joc.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "rovak/rovak.h"

namespace rovak {
namespace {

// One folder however it is written; a folder that is not there can only be compared as written.
bool mateixa_carpeta(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec;
    // Given an error code, equivalent returns false instead of throwing when a path cannot be
    // looked up. For folders that exist it follows links, so "/jocs/a" matches "/jocs/a/" or a
    // link to it.
    return std::filesystem::equivalent(a, b, ec);
}

std::string entre_cometes(const std::string& text) {
    return "\"" + text + "\"";
}

// What the edit of the entry `abans` into `despres` changed, for the user.
std::string text_edicio(const VideojocConfig& abans, const VideojocConfig& despres, bool carpeta_nova) {
    std::string text = abans.nom != despres.nom ? fill(tr("'{}' ara es diu '{}'."), {abans.nom, despres.nom})
                                                : fill(tr("'{}' editat."), {despres.nom});
    if (abans.path != despres.path)
        text += " " + fill(tr("Carpeta: ara {} (abans {})."),
                           {entre_cometes(despres.path), entre_cometes(abans.path)});
    if (abans.nom != despres.nom)
        text += " " + fill(tr("Al servidor, les partides desades com a '{}' s'hi queden; la propera "
                              "sincronització durà les d'aquesta carpeta a '{}'."),
                           {abans.nom, despres.nom});
    if (abans.recursiu != despres.recursiu)
        text +=
            std::string(" ") +
            (despres.recursiu ? tr("Ara també sincronitza els fitxers de les subcarpetes.")
                              : tr("Ara només sincronitza els fitxers que són directament a la carpeta; les "
                                   "partides de les subcarpetes es queden al servidor tal com són."));
    // The caller passes true for a rename alone too, so this sentence appears exactly when the
    // known saves were dropped.
    if (carpeta_nova)
        text +=
            std::string(" ") +
            tr("La propera sincronització compararà la carpeta amb el servidor des de zero: no esborrarà res "
               "i, on les dues versions difereixin, conservarà totes dues.");
    return text;
}

}  // namespace

Result<EdicioJoc> editar_joc(Rovak& rovak, const std::string& nom, const std::string& path,
                             const std::string& nou_nom, const std::string& nou_path, bool recursiu) {
    if (nou_nom.empty()) return EdicioJoc{false, tr("El nom del joc no pot quedar buit.")};
    struct stat st {};
    // stat follows links, so a link to a folder is accepted; a plain file gets the same refusal as
    // a missing path.
    if (::stat(nou_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return EdicioJoc{false, fill(tr("{} no existeix."), {entre_cometes(nou_path)})};

    EdicioJoc out;
    RK_TRY_VOID(rovak.editar_config([&](RovakConfig& actual) {
        auto& list = actual.videojocs_habilitats.list;
        // Both name and folder must match, so an entry that was renamed or moved in the meantime
        // is refused rather than edited.
        const auto entry = std::find_if(list.begin(), list.end(), [&](const VideojocConfig& joc) {
            return joc.nom == nom && joc.path == path;
        });
        if (entry == list.end()) {
            out.text = fill(tr("{} no era un joc habilitat."), {entre_cometes(nom)});
            return false;
        }
        for (auto altre = list.begin(); altre != list.end(); ++altre) {
            // Without this skip, an edit that keeps the name or the folder would clash with the
            // entry itself.
            if (altre == entry) continue;
            if (altre->nom == nou_nom) {
                out.text = fill(tr("El nom '{}' ja és el del joc de la carpeta {}. Trieu-ne un altre."),
                                {nou_nom, entre_cometes(altre->path)});
                return false;
            }
            if (mateixa_carpeta(altre->path, nou_path)) {
                out.text = fill(tr("La carpeta {} ja és la del joc '{}'. Trieu-ne una altra."),
                                {entre_cometes(nou_path), altre->nom});
                return false;
            }
        }
        if (entry->nom == nou_nom && entry->path == nou_path && entry->recursiu == recursiu) {
            out.text = fill(tr("'{}' no ha canviat."), {nom});
            return false;
        }
        // A copy, taken before the assignments below overwrite the entry: the folder comparison,
        // the clearing and the text all need the old values.
        const VideojocConfig abans = *entry;
        // Respelling "/jocs/a" as "/jocs/a/" gives false while the folder exists, so the new text
        // is stored and the known saves stay.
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
