#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/in_memory_api.h"
#include "support/temp_dir.h"
#include "videojoc/mod.h"

namespace rovak::test {

// The in-memory server, with hooks that run inside a request before it is
// answered: the moment at which the game (or anything else) changes the folder.
class HookedAPI : public InMemoryAPI {
public:
    std::function<void()> on_listing;
    std::function<void(const std::string& nom)> on_download;
    std::function<void(const std::string& nom)> on_upload;

    Result<std::vector<PartidaGuardada>> get_partides_guardades(const Videojoc& joc) override;
    Result<Contingut> get_partida_guardada(const PartidaGuardada& partida) override;
    Result<UserOutcome> post_partida_guardada(const PartidaGuardada& partida,
                                              const Precondicio& esperat = {}) override;
};

enum class Costat { Local, Remot };

// One game whose local side is a real temporary folder and whose remote side
// is the in-memory server; tests change either side, sync, and compare both.
class FakeFolder : public ::testing::Test {
public:
    using Estat = std::map<std::string, std::string>;  // save name -> content

protected:
    static constexpr const char* NOM_JOC = "Joc";

    FakeFolder();

    // Creates or replaces a save on one side; `std::nullopt` removes it.
    void posar(Costat costat, const std::string& nom, std::optional<std::string> contingut);
    Estat estat(Costat costat) const;
    // Known saves by name -> hash.
    std::map<std::string, std::string> conegudes() const;
    void conegut(const std::string& nom, const std::string& contingut);

    // A run that must succeed; its report.
    std::string sync(bool test = false);

    // Another run changes nothing anywhere: every line is "OK" and both sides are equal.
    void expect_converged();
    // Every content in `continguts` is held by some file on some side.
    void expect_all_kept(const std::vector<std::string>& continguts) const;

    std::filesystem::path carpeta() const { return m_arrel / "Partides"; }

    TempDir m_arrel;
    HookedAPI servidor;
    Videojoc joc;
};

}  // namespace rovak::test
