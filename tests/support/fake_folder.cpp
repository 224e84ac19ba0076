/*
 * Lets a test set up a real folder and an in-memory server, run a sync between them and compare
 * what each side holds afterwards. The hooks in HookedAPI fire in the middle of that sync, so a
 * test can change either side between two of its steps. Both sides are read back as maps from name
 * to content, which makes them directly comparable.
 */
#include "support/fake_folder.h"

#include <utility>

#include "base/hash.h"

namespace rovak::test {

namespace fs = std::filesystem;

Result<std::vector<PartidaGuardada>> HookedAPI::get_partides_guardades(const Videojoc& joc) {
    auto listing = InMemoryAPI::get_partides_guardades(joc);
    // The listing is already taken, so what the hook changes on the server is not in it. The
    // exchange clears the hook before calling it: it runs once, and a listing made from inside it
    // does not recurse.
    if (on_listing) std::exchange(on_listing, nullptr)();
    return listing;
}

Result<Contingut> HookedAPI::get_partida_guardada(const PartidaGuardada& partida) {
    auto contingut = InMemoryAPI::get_partida_guardada(partida);
    // Runs after the content is fetched, on failed downloads too, and stays set for the next one.
    if (on_download) on_download(partida.nom);
    return contingut;
}

Result<UserOutcome> HookedAPI::post_partida_guardada(const PartidaGuardada& partida,
                                                     const Precondicio& esperat) {
    auto outcome = InMemoryAPI::post_partida_guardada(partida, esperat);
    if (on_upload) on_upload(partida.nom);
    return outcome;
}

FakeFolder::FakeFolder() {
    fs::create_directory(carpeta());
    joc = Videojoc::new_(carpeta().string()).value();
    // Differs from the folder's name, so tests see which one reaches the server.
    joc.nom = NOM_JOC;
}

// The remote side is changed in the server's map directly, so no request is logged and no hook
// runs. Removing a save that does not exist is no error on either side.
void FakeFolder::posar(Costat costat, const std::string& nom, std::optional<std::string> contingut) {
    if (costat == Costat::Local) {
        const fs::path path = carpeta() / nom;
        if (contingut)
            write_file(path, *contingut);
        else
            fs::remove(path);
        return;
    }
    if (contingut)
        servidor.jocs[NOM_JOC][nom] = *contingut;
    else
        servidor.jocs[NOM_JOC].erase(nom);
}

FakeFolder::Estat FakeFolder::estat(Costat costat) const {
    if (costat == Costat::Remot) {
        auto it = servidor.jocs.find(NOM_JOC);
        return it == servidor.jocs.end() ? Estat{} : it->second;
    }
    Estat estat;
    if (!fs::exists(carpeta())) return estat;
    // Names are not filtered, so a file left behind by a sync shows up in the comparisons.
    for (const auto& entry : fs::directory_iterator(carpeta()))
        estat[entry.path().filename().string()] = read_file(entry.path());
    return estat;
}

std::map<std::string, std::string> FakeFolder::conegudes() const {
    std::map<std::string, std::string> result;
    for (const auto& [path, entry] : joc.partides_guardades) {
        EXPECT_EQ(path, entry.path);
        result[last_path_component(path)] = entry.hash;
    }
    return result;
}

// Only the record changes, not the file, so a test can make the known hash differ from what either
// side holds.
void FakeFolder::conegut(const std::string& nom, const std::string& contingut) {
    const std::string path = (carpeta() / nom).string();
    joc.partides_guardades.insert_or_assign(path, PartidaGuardadaConfig{path, sha256_hex(contingut)});
}

std::string FakeFolder::sync(bool test) {
    auto report = joc.sync(servidor, test);
    EXPECT_TRUE(report.ok()) << report.error().message;
    return report.ok() ? report.value() : std::string();
}

void FakeFolder::expect_converged() {
    // Taken before the run, because equal sides alone would not show that both had changed
    // together. The map's order also makes the expected report sorted by name.
    const Estat before = estat(Costat::Local);
    const std::string report = sync();
    std::string expected;
    for (const auto& [nom, contingut] : before) expected += "    ✔ Partida OK: " + nom + "\n";
    EXPECT_EQ(report, expected);
    EXPECT_EQ(estat(Costat::Local), estat(Costat::Remot));
    EXPECT_EQ(estat(Costat::Local), before);
}

void FakeFolder::expect_all_kept(const std::vector<std::string>& continguts) const {
    const Estat local = estat(Costat::Local);
    const Estat remot = estat(Costat::Remot);
    for (const auto& contingut : continguts) {
        // Saves are matched by content, not by name, so one kept under another name still counts.
        bool found = false;
        for (const Estat* costat : {&local, &remot})
            for (const auto& [nom, c] : *costat) found = found || c == contingut;
        EXPECT_TRUE(found) << "lost: " << contingut;
    }
}

}  // namespace rovak::test
