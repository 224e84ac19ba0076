#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "rovak/config.h"

namespace rovak::test {
namespace {

namespace fs = std::filesystem;

// While it lives, no file of this process may grow past `bytes`: a write
// beyond fails with EFBIG, as on a full disk. SIGXFSZ is ignored so that the
// write reports the failure instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_old_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        signal(SIGXFSZ, m_old_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    sighandler_t m_old_handler;
};

const std::string big(8192, 'x');

using FailingWrites = EngineFixture;

TEST_F(FailingWrites, ADownloadThatCannotBeWrittenLeavesTheSaveWhole) {
    local("save.sav", "v1");
    run_ok();
    remote("save.sav", big);
    const auto known_before = joc.partides_guardades;
    {
        FileSizeLimit limit(1024);
        auto report = run();
        ASSERT_FALSE(report.ok());
        EXPECT_NE(report.error().message.find("save.sav"), std::string::npos) << report.error().message;
    }
    // No half-written save and no temporary file left behind.
    EXPECT_EQ(local_state(), (std::map<std::string, std::string>{{"save.sav", "v1"}}));
    EXPECT_EQ(joc.partides_guardades, known_before);

    EXPECT_EQ(run_ok(), "    ⬇ Descarregar (remot modificat): save.sav\n");
    EXPECT_EQ(local_state().at("save.sav"), big);
    expect_converged();
}

TEST_F(FailingWrites, AConflictBackupThatCannotBeWrittenLosesNeitherCopy) {
    local("save.sav", "meva");
    remote("save.sav", big);
    {
        FileSizeLimit limit(1024);
        ASSERT_FALSE(run().ok());
    }
    EXPECT_EQ(local_state(), (std::map<std::string, std::string>{{"save.sav", "meva"}}));
    EXPECT_EQ(remote_state(), (std::map<std::string, std::string>{{"save.sav", big}}));
    EXPECT_TRUE(joc.partides_guardades.empty());

    EXPECT_EQ(run_ok(), "    ⚠ Conflicte: save.sav\n");
    expect_all_kept({"meva", big});
    expect_converged();
}

TEST_F(FailingWrites, AConfigurationThatCannotBeSavedKeepsTheOldFile) {
    const std::string path = (arrel / "config" / "config.toml").string();
    RovakConfig old = RovakConfig::default_();
    old.server.contrasenya = "secret";
    ASSERT_TRUE(write_config(old, path).ok());

    RovakConfig grown = old;
    for (int i = 0; i < 50; ++i)
        grown.videojocs_habilitats.list.push_back(
            {"Joc " + std::to_string(i), "/jocs/" + std::to_string(i), {}});
    {
        FileSizeLimit limit(1024);
        auto saved = write_config(grown, path);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().message.find("secret"), std::string::npos);
    }
    auto reread = load_config(path);
    ASSERT_TRUE(reread.ok()) << reread.error().message;
    EXPECT_EQ(*reread, old);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()),
              1);
}

}  // namespace
}  // namespace rovak::test
