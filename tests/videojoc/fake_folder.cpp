/*
 * Sets up one game with two sides, a real local folder and a fake server's map, so that tests can
 * run a sync between them. Saves are placed on either side and known hashes recorded first; after
 * the sync, the same two sides and the recorded hashes are read back as maps by file name.
 */
#include "fake_folder.h"

#include "base/hash.h"

namespace rovak::test {

namespace fs = std::filesystem;

FakeFolder::FakeFolder() {
    fs::create_directory(carpeta());
    joc = Videojoc::new_(carpeta()).value();
    // Differs from the folder's name, so tests see which one reaches the server.
    joc.nom = NOM_JOC;
}

// No content means the save is removed, and removing one that is not there is no error.
void FakeFolder::posar(Costat costat, const std::string& nom, std::optional<std::string> contingut) {
    if (costat == Costat::Local) {
        const fs::path path = fs::path(carpeta()) / nom;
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
        // find, unlike [], adds no entry for a game the server does not have; that case reads as
        // empty.
        auto it = servidor.jocs.find(NOM_JOC);
        return it == servidor.jocs.end() ? Estat{} : it->second;
    }
    Estat estat;
    if (!fs::exists(carpeta())) return estat;
    for (const auto& entry : fs::directory_iterator(carpeta()))
        estat[entry.path().filename().string()] = read_file(entry.path());
    return estat;
}

std::map<std::string, std::string> FakeFolder::conegudes() const {
    std::map<std::string, std::string> result;
    for (const auto& [path, entry] : joc.partides_guardades) {
        // Each record carries its path twice, as key and as field, and the two must agree.
        EXPECT_EQ(path, entry.path);
        result[last_path_component(path)] = entry.hash;
    }
    return result;
}

// Only the record is changed: neither side needs to hold this content, so a test can pretend an
// earlier sync saw it.
void FakeFolder::conegut(const std::string& nom, const std::string& contingut) {
    const std::string path = (fs::path(carpeta()) / nom).string();
    joc.partides_guardades.insert_or_assign(path, PartidaGuardadaConfig{path, sha256_hex(contingut)});
}

std::string FakeFolder::sync(bool test) {
    auto report = joc.sync(servidor, test);
    // A failed sync marks the test as failed but does not stop it; the caller then gets an empty
    // string.
    EXPECT_TRUE(report.ok()) << report.error().message;
    return report.ok() ? report.value() : std::string();
}

}  // namespace rovak::test
