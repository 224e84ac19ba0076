#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "rovak/rovak.h"
#include "support/fake_folder.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace rovak::test {
namespace {

namespace fs = std::filesystem;

enum class Fallada {
    EnllacTrencat,
    NoEsFitxer,
    CarpetaEsFitxer,
    Refus413,
    EsborradaAlServidor,
    CanviadaAlServidor
};

struct Cas {
    const char* nom;
    Fallada fallada;
    // Whether the run ends (a request failed) or reports the save and goes on.
    bool acaba;
};

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Two enabled games on one in-memory server. "Joc" holds a.sav, which this machine changes
// and uploads first, and b.sav, where the fault is; "Altre" comes after and must still sync
// when the fault is Rovak's own finding.
class UnaPartidaDolenta : public ::testing::TestWithParam<Cas> {
public:
    UnaPartidaDolenta() {
        fs::create_directories(carpeta("Joc"));
        fs::create_directories(carpeta("Altre"));
        auto api = std::make_unique<HookedAPI>();
        servidor = api.get();
        servidor->jocs["Joc"];
        servidor->jocs["Altre"];
        rovak.emplace(
            std::move(Rovak::with_api((arrel.path() / "config.toml").string(), std::move(api)).value()));
        EXPECT_FALSE(rovak->afegir_joc(carpeta("Joc").string(), "Joc").value());
        EXPECT_FALSE(rovak->afegir_joc(carpeta("Altre").string(), "Altre").value());
    }

    fs::path carpeta(const std::string& joc) const { return arrel.path() / joc; }
    Result<std::string> sync() { return rovak->sync_all(false); }
    std::vector<std::string> copies_de_conflicte() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(carpeta("Joc")))
            if (entry.path().filename().string().starts_with("bck_")) out.push_back(entry.path().filename());
        for (const auto& [nom, contingut] : servidor->jocs.at("Joc"))
            if (nom.starts_with("bck_")) out.push_back(nom);
        return out;
    }

    TempDir arrel;
    ScopedEnv data{"XDG_DATA_HOME", (arrel.path() / "dades").c_str()};
    HookedAPI* servidor = nullptr;
    std::optional<Rovak> rovak;
};

TEST_P(UnaPartidaDolenta, LaRestaSegueixOLaFalladaNomenaLaPartidaISenRecordaElQueHaAcabat) {
    const Cas cas = GetParam();
    write(carpeta("Joc") / "a.sav", "a1");
    servidor->jocs["Joc"]["b.sav"] = "b1";
    ASSERT_TRUE(sync().ok());
    // The game writes a.sav again; the server has a newer b.sav and a new save for Altre.
    write(carpeta("Joc") / "a.sav", "a2");
    servidor->jocs["Joc"]["b.sav"] = "b2";
    servidor->jocs["Altre"]["x.sav"] = "x1";

    switch (cas.fallada) {
        case Fallada::EnllacTrencat:
            fs::remove(carpeta("Joc") / "b.sav");
            fs::create_symlink(arrel.path() / "enlloc" / "b.sav", carpeta("Joc") / "b.sav");
            break;
        case Fallada::NoEsFitxer:
            fs::remove(carpeta("Joc") / "b.sav");
            fs::create_directory(carpeta("Joc") / "b.sav");
            break;
        case Fallada::CarpetaEsFitxer:
            fs::remove_all(carpeta("Altre"));
            write(carpeta("Altre"), "no és una carpeta");
            break;
        case Fallada::Refus413:
            servidor->jocs["Joc"]["b.sav"] = "b1";
            write(carpeta("Joc") / "b.sav", "b2 massa gran");
            servidor->refuse_upload("b.sav", "Error en la petició: 413 Payload Too Large");
            break;
        case Fallada::EsborradaAlServidor:
            servidor->on_listing = [&] { servidor->jocs["Joc"].erase("b.sav"); };
            break;
        case Fallada::CanviadaAlServidor:
            servidor->on_listing = [&] { servidor->jocs["Joc"]["b.sav"] = "b3"; };
            break;
    }
    const std::string config_abans = read(arrel.path() / "config.toml");
    Result<std::string> fet = sync();

    if (!cas.acaba) {
        ASSERT_TRUE(fet.ok()) << fet.error().message;
        EXPECT_EQ(servidor->jocs["Joc"]["a.sav"], "a2");
        if (cas.fallada == Fallada::CarpetaEsFitxer) {
            EXPECT_NE(fet->find("* Altre:\n    ❌"), std::string::npos) << *fet;
            EXPECT_EQ(read(carpeta("Joc") / "b.sav"), "b2");
        } else {
            EXPECT_NE(fet->find("❌ No s'ha sincronitzat: b.sav"), std::string::npos) << *fet;
            EXPECT_EQ(read(carpeta("Altre") / "x.sav"), "x1");
        }
        EXPECT_TRUE(copies_de_conflicte().empty());
        return;
    }

    ASSERT_FALSE(fet.ok());
    EXPECT_NE(fet.error().message.find("b.sav"), std::string::npos) << fet.error().message;
    EXPECT_NE(fet.error().message.find("Joc"), std::string::npos) << fet.error().message;
    EXPECT_EQ(fet.error().message.find("JSON"), std::string::npos) << fet.error().message;
    if (cas.fallada == Fallada::CanviadaAlServidor) {
        EXPECT_NE(fet.error().message.find("ha canviat al servidor"), std::string::npos)
            << fet.error().message;
    }
    EXPECT_EQ(read(arrel.path() / "config.toml"), config_abans);
    ASSERT_EQ(servidor->jocs["Joc"]["a.sav"], "a2");

    // Another machine saves a.sav again before the next run; the fault is gone by then. The
    // upload of a2 finished, so a3 is simply newer: no conflict, and a2 never wins.
    servidor->jocs["Joc"]["a.sav"] = "a3";
    servidor->refuse_upload("b.sav", {});
    Result<std::string> despres = sync();
    ASSERT_TRUE(despres.ok()) << despres.error().message;
    EXPECT_EQ(read(carpeta("Joc") / "a.sav"), "a3");
    EXPECT_TRUE(copies_de_conflicte().empty()) << *despres;
    EXPECT_EQ(read(carpeta("Altre") / "x.sav"), "x1");
}

const Cas casos[] = {
    {"EnllacTrencat", Fallada::EnllacTrencat, false},
    {"NoEsFitxer", Fallada::NoEsFitxer, false},
    {"CarpetaEsFitxer", Fallada::CarpetaEsFitxer, false},
    {"Refus413", Fallada::Refus413, true},
    {"EsborradaAlServidor", Fallada::EsborradaAlServidor, true},
    {"CanviadaAlServidor", Fallada::CanviadaAlServidor, true},
};

INSTANTIATE_TEST_SUITE_P(Fallades, UnaPartidaDolenta, ::testing::ValuesIn(casos),
                         [](const auto& info) { return std::string(info.param.nom); });

}  // namespace
}  // namespace rovak::test
