#include "rovak/diari_acords.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/durable_file.h"
#include "support/temp_dir.h"

namespace rovak {
namespace {

using test::read_file;
using test::TempDir;

// One run's journal, written as a synchronisation writes it: through its folder flushes.
struct Execucio {
    explicit Execucio(const std::string& path) : diari(path) {
        flushes.set_on_flushed([this] { diari.escriure(); });
    }
    DiariAcords diari;
    FolderFlushes flushes;
};

TEST(DiariAcords, WritesOnlyAfterAFlushAndReadsBackPastALineTornByACrash) {
    TempDir dir;
    const std::string path = (dir / DIARI_ACORDS_FILE).string();
    {
        Execucio run(path);
        run.diari.anotar("/a", "x.sav", "h1");
        // Nothing may describe a file before the folder flush that makes it durable.
        EXPECT_FALSE(std::filesystem::exists(path));
        ASSERT_TRUE(run.flushes.flush().ok());
        run.diari.anotar("/a", "x.sav", "h2");
        run.diari.anotar("/b", "dues\nlinies.sav", "h3");
        ASSERT_TRUE(run.flushes.flush().ok());
    }
    // A crash in the middle of appending a line.
    std::ofstream(path, std::ios::app) << R"({"carpeta":"/a","hash":"h9","nom":"x.s)";
    {
        // The next run that was cut short appends after it.
        Execucio run(path);
        run.diari.anotar("/a", "y.sav", "h4");
        ASSERT_TRUE(run.flushes.flush().ok());
    }

    EstatClient estat;
    estat.acordades["/a"]["x.sav"] = "h0";
    estat.acordades["/c"]["z.sav"] = "h5";
    aplicar_diari(path, estat);
    const std::map<std::string, std::map<std::string, std::string>> esperades = {
        {"/a", {{"x.sav", "h2"}, {"y.sav", "h4"}}},
        {"/b", {{"dues\nlinies.sav", "h3"}}},
        {"/c", {{"z.sav", "h5"}}},
    };
    EXPECT_EQ(estat.acordades, esperades) << read_file(path);

    DiariAcords diari(path);
    ASSERT_TRUE(diari.eliminar().ok());
    EXPECT_FALSE(std::filesystem::exists(path));
    EstatClient buit;
    aplicar_diari(path, buit);
    EXPECT_TRUE(buit.acordades.empty());
}

TEST(DiariAcords, ManyLinesWaitingHaveTheRunFlushWithoutBeingAsked) {
    TempDir dir;
    const std::string path = (dir / DIARI_ACORDS_FILE).string();
    Execucio run(path);
    for (std::size_t i = 0; i < DiariAcords::LINIES_PER_FLUSH; ++i)
        run.diari.anotar("/a", "s" + std::to_string(i) + ".sav", "h");
    EstatClient estat;
    aplicar_diari(path, estat);
    EXPECT_EQ(estat.acordades["/a"].size(), DiariAcords::LINIES_PER_FLUSH);
}

}  // namespace
}  // namespace rovak
