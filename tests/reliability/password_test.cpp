#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "machine.h"
#include "rovak/config.h"

namespace rovak::test {
namespace {

namespace fs = std::filesystem;

const std::string contrasenya = "Contrasenya-Molt-Secreta";

std::string base64(std::string_view text) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) n |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size()) n |= static_cast<unsigned char>(text[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < text.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < text.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

// The password, its Basic form and a recognisable piece of it.
std::vector<std::string> secrets() {
    return {contrasenya, "Molt-Secreta", base64("jugador:" + contrasenya)};
}

void expect_no_secret(const std::string& text, const std::string& where) {
    for (const auto& secret : secrets())
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where;
}

fs::perms mode_of(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::all;
}
constexpr fs::perms only_owner = fs::perms::owner_read | fs::perms::owner_write;

TEST(Password, NeverReachesOutputOrErrorsWhateverHappens) {
    auto server = ServerProcess::start({{"jugador", contrasenya}});
    struct Case {
        const char* label;
        std::string url;
        std::string password;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"synchronisation", server.url(), contrasenya, {"-s"}},
        {"test synchronisation", server.url(), contrasenya, {"-t"}},
        {"listing", server.url(), contrasenya, {"-l"}},
        {"refused credentials", server.url(), contrasenya + "-no", {"-s"}},
        {"server down", "http://127.0.0.1:1", contrasenya, {"-s"}},
        {"server URL that is no URL", "no és una url", contrasenya, {"-s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Machine machine(c.url, "Joc", "jugador", c.password);
        machine.write("a.sav", "a");
        auto result = machine.rovak(c.args);
        expect_no_secret(result.out, "standard output");
        expect_no_secret(result.err, "standard error");
        EXPECT_EQ(mode_of(machine.config_file()), only_owner);
    }
    expect_no_secret(read_file(server.log_path()), "the server's log");
}

TEST(Password, TheConfigurationFileIsOwnerOnlyAfterEverySave) {
    auto server = ServerProcess::start({{"jugador", contrasenya}});
    Machine machine(server.url(), "Joc", "jugador", contrasenya);
    const fs::path other = machine.home.path() / "Altre";
    fs::create_directories(other);
    const std::vector<std::vector<std::string>> saves = {{"-a", other.string()}, {"-s"}, {"-r", "Altre"}};
    for (const auto& args : saves) {
        SCOPED_TRACE(args[0]);
        // Loosened by hand in between: every save puts it back.
        fs::permissions(machine.config_file(),
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        auto result = machine.rovak(args);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(mode_of(machine.config_file()), only_owner);
    }

    // A file created with defaults, under the loosest umask.
    Machine fresh(server.url());
    fs::remove(fresh.config_file());
    const mode_t old_mask = ::umask(0);
    auto listed = fresh.rovak({"-l"});
    ::umask(old_mask);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(mode_of(fresh.config_file()), only_owner);
}

}  // namespace
}  // namespace rovak::test
