#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/in_memory_api.h"
#include "support/temp_dir.h"
#include "videojoc/mod.h"

namespace rovak::test {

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

    std::string carpeta() const { return (m_arrel / "Partides").string(); }

    TempDir m_arrel;
    InMemoryAPI servidor;
    Videojoc joc;
};

}  // namespace rovak::test
