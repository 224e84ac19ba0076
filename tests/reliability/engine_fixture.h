/*
 * Gives engine tests a game with a real temporary folder on one side and an in-memory server on
 * the other, plus hooks to change either side in the middle of a run. A test sets up both sides,
 * optionally installs a hook, runs the synchronisation and compares the resulting states. The
 * hooks fire after the in-memory server has computed its answer but before the engine receives it,
 * so the engine works with an answer that may already be out of date.
 */
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "support/in_memory_api.h"
#include "support/temp_dir.h"
#include "videojoc/mod.h"

namespace rovak::test {

// The in-memory server, with a hook that runs inside a request before it is
// answered: the moment at which the game (or anything else) changes the folder.
class HookedAPI : public InMemoryAPI {
public:
    // Fires for one listing and is then cleared, whereas the other two hooks stay installed and
    // run on each request until the test resets them.
    std::function<void()> on_listing;
    std::function<void(const std::string& nom)> on_download;
    std::function<void(const std::string& nom)> on_upload;

    Result<std::vector<PartidaGuardada>> get_partides_guardades(const Videojoc& joc) override {
        auto listing = InMemoryAPI::get_partides_guardades(joc);
        // The hook is emptied before it is called, so a second listing in the same run does not
        // repeat the change.
        if (on_listing) std::exchange(on_listing, nullptr)();
        return listing;
    }
    Result<Contingut> get_partida_guardada(const PartidaGuardada& partida) override {
        auto contingut = InMemoryAPI::get_partida_guardada(partida);
        if (on_download) on_download(partida.nom);
        return contingut;
    }
    Result<UserOutcome> post_partida_guardada(const PartidaGuardada& partida,
                                              const Precondicio& esperat = {}) override {
        // The upload has already been handled when the hook runs, so a change made there cannot
        // affect its outcome.
        auto outcome = InMemoryAPI::post_partida_guardada(partida, esperat);
        if (on_upload) on_upload(partida.nom);
        return outcome;
    }
};

// One game: a real folder, the hooked server and the known saves.
class EngineFixture : public ::testing::Test {
protected:
    using Estat = std::map<std::string, std::string>;
    static constexpr const char* JOC = "Joc";

    EngineFixture() {
        std::filesystem::create_directory(folder());
        joc = Videojoc::new_(folder().string()).value();
        joc.nom = JOC;
        // `operator[]` creates the game with no saves; without this entry `remote_state()` would
        // throw from `at`.
        servidor.jocs[JOC];
    }

    std::filesystem::path folder() const { return arrel / "Partides"; }
    void local(const std::string& nom, const std::string& contingut) {
        write_file(folder() / nom, contingut);
    }
    void remote(const std::string& nom, const std::string& contingut) { servidor.jocs[JOC][nom] = contingut; }

    Estat local_state() const {
        Estat out;
        // A test may move the folder away, and iterating over a missing directory would throw; it
        // counts as empty instead.
        if (!std::filesystem::exists(folder())) return out;
        for (const auto& entry : std::filesystem::directory_iterator(folder()))
            out[entry.path().filename().string()] = read_file(entry.path());
        return out;
    }
    Estat remote_state() const { return servidor.jocs.at(JOC); }
    std::map<std::string, std::string> known() const {
        std::map<std::string, std::string> out;
        // Known saves are keyed by path; cutting the key to its last component lets tests compare
        // by plain file name.
        for (const auto& [path, entry] : joc.partides_guardades) out[last_path_component(path)] = entry.hash;
        return out;
    }

    Result<std::string> run() { return joc.sync(servidor, false); }
    std::string run_ok() {
        auto report = run();
        EXPECT_TRUE(report.ok()) << report.error().message;
        // A failed run is recorded and yields an empty report, so the caller's comparison still
        // has a value to work with.
        return report.ok() ? *report : std::string();
    }

    // Another run changes nothing anywhere: every line is "OK" and both sides are equal.
    void expect_converged() {
        const Estat before = local_state();
        const std::string report = run_ok();
        std::string expected;
        // The map iterates in name order, so the report must list saves in that order too: a.sav
        // and b.sav give two OK lines, a.sav first.
        for (const auto& [nom, contingut] : before) expected += "    ✔ Partida OK: " + nom + "\n";
        EXPECT_EQ(report, expected);
        EXPECT_EQ(local_state(), remote_state());
        EXPECT_EQ(local_state(), before);
    }

    // Every content in `contents` is held by some file on some side.
    void expect_all_kept(const std::vector<std::string>& contents) {
        const Estat l = local_state();
        const Estat r = remote_state();
        for (const auto& contingut : contents) {
            bool found = false;
            for (const auto& estat : {l, r})
                for (const auto& [nom, c] : estat) found = found || c == contingut;
            EXPECT_TRUE(found) << "lost: " << contingut;
        }
    }

    // Declared first and therefore destroyed last, so the directory outlives the server and the
    // game that use it.
    TempDir arrel;
    HookedAPI servidor;
    Videojoc joc;
};

}  // namespace rovak::test
