#include <gtest/gtest.h>

#include "rk_server/store.h"
#include "support/temp_dir.h"

namespace rovak::server {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Store::open((dir / "store.db").string());
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        store = std::move(*opened);
    }

    std::int64_t add_account(const std::string& nom) {
        auto hash = hash_password("x", 1);
        EXPECT_TRUE(hash.ok());
        EXPECT_TRUE(store->add_account(nom, *hash).value());
        return store->find_account(nom).value()->id;
    }

    std::string read(std::int64_t compte, std::string_view videojoc, std::string_view nom) {
        std::string out = "<none>";
        auto found = store->read_partida(compte, videojoc, nom, [&](std::span<const std::uint8_t> contingut) {
            out.assign(contingut.begin(), contingut.end());
        });
        EXPECT_TRUE(found.ok());
        return out;
    }

    test::TempDir dir;
    std::unique_ptr<Store> store;
};

TEST_F(StoreTest, PutReportsCreationAndReplaces) {
    auto compte = add_account("a");
    EXPECT_EQ(store->put_partida(compte, "Joc", "s.sav", bytes("1"), "h1").value(), Escriptura::Creada);
    EXPECT_EQ(store->put_partida(compte, "Joc", "s.sav", bytes(""), "h2").value(), Escriptura::Reemplacada);
    EXPECT_EQ(read(compte, "Joc", "s.sav"), "");
    auto partides = store->list_partides(compte, "Joc").value();
    ASSERT_EQ(partides.size(), 1u);
    EXPECT_EQ(partides[0].hash, "h2");
    EXPECT_EQ(read(compte, "Joc", "altre.sav"), "<none>");
}

TEST_F(StoreTest, ARecreatedAccountInheritsNothing) {
    auto old_id = add_account("a");
    ASSERT_TRUE(store->put_partida(old_id, "Joc", "s.sav", bytes("secret"), "h").ok());
    ASSERT_TRUE(store->remove_account("a").value());
    EXPECT_FALSE(store->find_account("a").value().has_value());
    auto new_id = add_account("a");
    EXPECT_TRUE(store->list_videojocs(new_id).value().empty());
    // Nor are the old rows still there under the old id.
    EXPECT_TRUE(store->list_videojocs(old_id).value().empty());
    EXPECT_EQ(read(old_id, "Joc", "s.sav"), "<none>");
}

TEST_F(StoreTest, KeepsEverythingAcrossReopening) {
    auto compte = add_account("a");
    ASSERT_TRUE(store->put_partida(compte, "Joc", "s.sav", bytes("dades"), "h").ok());
    const EstatMagatzem before = store->estat().value();
    store.reset();
    auto reopened = Store::open((dir / "store.db").string());
    ASSERT_TRUE(reopened.ok());
    store = std::move(*reopened);
    EXPECT_EQ(store->list_accounts().value(), std::vector<std::string>{"a"});
    EXPECT_EQ(read(compte, "Joc", "s.sav"), "dades");
    EXPECT_EQ(store->estat().value().identitat, before.identitat);
    EXPECT_EQ(store->estat().value().revisio, before.revisio);
}

TEST_F(StoreTest, ConditionalWritesChangeNothingWhenTheSaveMovedOnAndEveryChangeRaisesTheRevision) {
    auto compte = add_account("a");
    const EstatMagatzem fresh = store->estat().value();
    EXPECT_EQ(fresh.identitat.size(), 32u);
    auto etiquetes = [](std::vector<std::string> hashes) {
        return Condicions::Etiquetes{false, std::move(hashes)};
    };
    const Condicions absent{std::nullopt, Condicions::Etiquetes{true, {}}};
    const Condicions at_h1{etiquetes({"h1"}), std::nullopt};

    EXPECT_EQ(store->put_partida(compte, "Joc", "s.sav", bytes("1"), "h1", absent).value(),
              Escriptura::Creada);
    // A second "create" finds the save there; a write expecting another version finds it changed.
    EXPECT_EQ(store->put_partida(compte, "Joc", "s.sav", bytes("x"), "hx", absent).value(),
              Escriptura::Refusada);
    const Condicions at_h0{etiquetes({"h0"}), std::nullopt};
    EXPECT_EQ(store->put_partida(compte, "Joc", "s.sav", bytes("x"), "hx", at_h0).value(),
              Escriptura::Refusada);
    EXPECT_EQ(store->delete_partida(compte, "Joc", "s.sav", at_h0).value(), Escriptura::Refusada);
    EXPECT_EQ(read(compte, "Joc", "s.sav"), "1");
    // A refused write to an unknown game does not create the game either.
    EXPECT_EQ(store->put_partida(compte, "Altre", "s.sav", bytes("x"), "hx", at_h1).value(),
              Escriptura::Refusada);
    EXPECT_EQ(store->list_videojocs(compte).value(), std::vector<std::string>{"Joc"});

    const std::int64_t before = store->estat().value().revisio;
    EXPECT_GT(before, fresh.revisio);
    EXPECT_EQ(store->put_partida(compte, "Joc", "s.sav", bytes("2"), "h2", at_h1).value(),
              Escriptura::Reemplacada);
    const std::int64_t after_put = store->estat().value().revisio;
    EXPECT_GT(after_put, before);
    EXPECT_EQ(store->delete_partida(compte, "Joc", "s.sav", at_h1).value(), Escriptura::Refusada);
    EXPECT_EQ(store->estat().value().revisio, after_put);
    const Condicions at_h2{etiquetes({"h1", "h2"}), std::nullopt};
    EXPECT_EQ(store->delete_partida(compte, "Joc", "s.sav", at_h2).value(), Escriptura::Esborrada);
    EXPECT_GT(store->estat().value().revisio, after_put);
    EXPECT_EQ(store->delete_partida(compte, "Joc", "s.sav").value(), Escriptura::NoExisteix);
    EXPECT_EQ(store->estat().value().identitat, fresh.identitat);
}

TEST_F(StoreTest, OpeningSomethingThatIsNotADatabaseFails) {
    test::write_file(dir / "text.db",
                     "this is not a database, just some text that is long enough to matter\n");
    auto opened = Store::open((dir / "text.db").string());
    ASSERT_FALSE(opened.ok());
    EXPECT_FALSE(opened.error().message.empty());
    EXPECT_FALSE(Store::open((dir / "missing" / "x.db").string()).ok());
}

}  // namespace
}  // namespace rovak::server
