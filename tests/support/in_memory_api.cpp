/*
 * Answers the saved-games requests from the `jocs` map, with no network. Each request is logged in
 * `peticions` before anything can reject it, so the log also holds the ones that fail. Uploads and
 * downloads then consult the failures a test has planted, and writes pass through check before
 * they touch the map.
 */
#include "support/in_memory_api.h"

#include <algorithm>

#include "base/hash.h"
#include "videojoc/mod.h"

namespace rovak::test {

void InMemoryAPI::refuse_upload(std::string nom, std::string text) {
    // Refusals are keyed by the save's name alone, so one applies to that name in every game.
    if (text.empty()) {
        m_refusals.erase(nom);
        return;
    }
    m_refusals.insert_or_assign(std::move(nom), std::move(text));
}

void InMemoryAPI::fail_download(std::string nom, std::string text) {
    // Unlike a refusal, an empty text does not lift the failure: the download looks only for the
    // entry's presence.
    m_download_failures.insert_or_assign(std::move(nom), std::move(text));
}

void InMemoryAPI::report_hash(std::string joc, std::string nom, std::string hash) {
    // Keyed by game and save. Only the listing uses this hash; check still hashes the real
    // content, so a test can make the two disagree.
    m_reported_hashes.insert_or_assign({std::move(joc), std::move(nom)}, std::move(hash));
}

int InMemoryAPI::count(Peticio peticio) const {
    return static_cast<int>(std::count_if(peticions.begin(), peticions.end(),
                                          [&](const Registre& r) { return r.peticio == peticio; }));
}

bool InMemoryAPI::only_listings() const {
    // Also true when nothing has been sent.
    return std::all_of(peticions.begin(), peticions.end(),
                       [](const Registre& r) { return r.peticio == Peticio::GetPartidesGuardades; });
}

bool InMemoryAPI::probar_connexio() {
    peticions.push_back({Peticio::ProbarConnexio, {}});
    // The flag affects this answer alone; the other requests are served even when it is false.
    return connectat;
}

Result<std::vector<std::string>> InMemoryAPI::get_videojocs() {
    peticions.push_back({Peticio::GetVideojocs, {}});
    std::vector<std::string> noms;
    for (const auto& [nom, partides] : jocs) noms.push_back(nom);
    return noms;
}

Result<void> InMemoryAPI::delete_videojoc(std::string id) {
    peticions.push_back({Peticio::DeleteVideojoc, id});
    // Deleting a game that is not there succeeds too.
    jocs.erase(id);
    return {};
}

// Records are built as the HTTP client builds them from a listing.
Result<std::vector<PartidaGuardada>> InMemoryAPI::get_partides_guardades(const Videojoc& videojoc) {
    peticions.push_back({Peticio::GetPartidesGuardades, videojoc.nom});
    std::vector<PartidaGuardada> llista;
    auto joc = jocs.find(videojoc.nom);
    // An unknown game gives an empty list, not an error.
    if (joc == jocs.end()) return llista;
    const Videojoc copia = Videojoc::from(videojoc);
    for (const auto& [nom, contingut] : joc->second) {
        // Names that are no plain file name never become records, as with the HTTP client.
        const bool plain = !nom.empty() && nom != "." && nom != ".." &&
                           nom.find_first_of(std::string("/\0", 2)) == std::string::npos;
        // The set of forbidden characters is built with its length, 2, so that it includes the
        // NUL. Thus "a/b" and ".." are skipped, while "..a" is listed.
        if (!plain) continue;
        RK_TRY_ASSIGN(PartidaGuardada partida, PartidaGuardada::new_(copia.path + "/" + nom));
        auto reported = m_reported_hashes.find({videojoc.nom, nom});
        // A planted hash takes the place of the computed one; the content itself is left as it is.
        partida.hash = reported != m_reported_hashes.end() ? reported->second : sha256_hex(contingut);
        llista.push_back(std::move(partida).with_videojoc(copia));
    }
    return llista;
}

// Checks a write's precondition against the save as held now, as rovak-server does.
Result<void> InMemoryAPI::check(const PartidaGuardada& partida, const Precondicio& esperat) const {
    // Null means the save is absent. An empty save still gives a pointer, so it does not satisfy
    // Absent.
    const std::string* actual = nullptr;
    if (auto joc = jocs.find(partida.videojoc); joc != jocs.end()) {
        if (auto found = joc->second.find(partida.nom); found != joc->second.end()) actual = &found->second;
    }
    bool holds = true;
    switch (esperat.tipus) {
        case Precondicio::Tipus::Cap:
            break;
        case Precondicio::Tipus::Absent:
            holds = actual == nullptr;
            break;
        case Precondicio::Tipus::Hash:
            // The null test must come first: a missing save fails the condition instead of being
            // dereferenced.
            holds = actual != nullptr && sha256_hex(*actual) == esperat.hash;
            break;
    }
    // The error carries its own kind, so a caller can tell a failed precondition from other errors
    // without reading the message.
    if (holds) return {};
    return Error{"Error al sincronitzar 412 Precondition Failed: " + partida.nom,
                 ErrorKind::PreconditionFailed};
}

Result<UserOutcome> InMemoryAPI::post_partida_guardada(const PartidaGuardada& partida,
                                                       const Precondicio& esperat) {
    peticions.push_back({Peticio::PostPartidaGuardada, partida.nom});
    if (partida.videojoc.empty())
        return make_error("No es pot pujar la partida " + partida.nom + " si no te el videojoc definit.");
    // A refusal is a successful result that carries a text, not an Error. It comes before the
    // precondition, so a refused name gets this answer even when the condition would fail.
    if (auto refusal = m_refusals.find(partida.nom); refusal != m_refusals.end())
        return UserOutcome(refusal->second);
    RK_TRY_VOID(check(partida, esperat));
    RK_TRY_ASSIGN(Contingut contingut, partida.llegir_contingut());
    // Reached only once the condition holds and the content has been read, so a failed upload
    // leaves the old save in place. The first save of a new game also creates the game.
    jocs[partida.videojoc][partida.nom] = std::string(contingut.begin(), contingut.end());
    return UserOutcome();
}

Result<Contingut> InMemoryAPI::get_partida_guardada(const PartidaGuardada& partida) {
    peticions.push_back({Peticio::GetPartidaGuardada, partida.nom});
    if (partida.videojoc.empty())
        return make_error("No es pot descarregar la partida " + partida.nom +
                          " si no te el videojoc definit.");
    // Tested before the lookup, so a planted failure hides the 404 of a save that does not exist.
    if (auto failure = m_download_failures.find(partida.nom); failure != m_download_failures.end())
        return make_error(failure->second);
    auto joc = jocs.find(partida.videojoc);
    if (joc == jocs.end() || !joc->second.contains(partida.nom))
        return make_error("Error en la petició: 404 " + partida.nom);
    const std::string& contingut = joc->second.at(partida.nom);
    return Contingut(contingut.begin(), contingut.end());
}

Result<void> InMemoryAPI::delete_partida_guardada(const PartidaGuardada& partida,
                                                  const Precondicio& esperat) {
    peticions.push_back({Peticio::DeletePartidaGuardada, partida.nom});
    RK_TRY_VOID(check(partida, esperat));
    // With no condition, deleting an absent save succeeds. A game that loses its last save stays
    // in the map, so get_videojocs still lists it.
    if (auto joc = jocs.find(partida.videojoc); joc != jocs.end()) joc->second.erase(partida.nom);
    return {};
}

}  // namespace rovak::test
