#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "rk_server/db_path.h"
#include "rk_server/pg_connection.h"
#include "rk_server/sqlite_store.h"
#include "rk_server/store.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace rovak::server {
namespace {

Contingut bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

enum class Backend { Sqlite, Postgres };

// Every case runs on both backends: an SQLite file, and a fresh database on a PostgreSQL server
// of the test's own (skipped where PostgreSQL is not installed).
class StoreTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::Postgres) {
            postgres = test::PostgresServer::shared();
            if (postgres == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
            db = postgres->fresh_database();
        } else {
            db = (dir / "store.db").string();
        }
        store = open();
        ASSERT_NE(store, nullptr);
    }

    // Another handle on the same database, as a second server process has.
    std::unique_ptr<Store> open() {
        auto opened = Store::open(db);
        EXPECT_TRUE(opened.ok()) << opened.error().message;
        return opened.ok() ? std::move(*opened) : nullptr;
    }

    std::int64_t add_account(const std::string& nom) {
        auto hash = hash_password("x", 1);
        EXPECT_TRUE(hash.ok());
        EXPECT_TRUE(store->add_account(nom, *hash).value());
        return store->find_account(nom).value()->id;
    }

    std::string read(std::int64_t compte, std::string_view videojoc, std::string_view nom) {
        auto found = store->read_partida(compte, videojoc, nom);
        EXPECT_TRUE(found.ok()) << found.error().message;
        if (!found.ok() || !*found) return "<none>";
        return std::string((*found)->begin(), (*found)->end());
    }

    // How many contents the store keeps apart from their rows: files beside an SQLite
    // database, large objects in PostgreSQL.
    std::int64_t contents_apart() {
        if (GetParam() == Backend::Sqlite) {
            std::error_code error;
            std::int64_t count = 0;
            for (const auto& entry : std::filesystem::directory_iterator(db + "-continguts", error)) {
                (void)entry;
                ++count;
            }
            return count;
        }
        auto conn = PgConnection::connect(db, "prova");
        EXPECT_TRUE(conn.ok());
        if (!conn.ok()) return -1;
        auto counted = (*conn)->exec("SELECT count(*)::bigint FROM pg_largeobject_metadata");
        EXPECT_TRUE(counted.ok());
        return counted.ok() ? counted->integer(0, 0) : -1;
    }

    test::TempDir dir;
    test::PostgresServer* postgres = nullptr;
    std::string db;
    std::unique_ptr<Store> store;
};

TEST_P(StoreTest, PutReportsCreationAndReplaces) {
    auto compte = add_account("a");
    EXPECT_EQ(store->put_partida(compte, "Joc", "s.sav", bytes("1"), "h1").value(), Escriptura::Creada);
    EXPECT_EQ(store->put_partida(compte, "Joc", "s.sav", bytes(""), "h2").value(), Escriptura::Reemplacada);
    EXPECT_EQ(read(compte, "Joc", "s.sav"), "");
    auto partides = store->list_partides(compte, "Joc").value();
    ASSERT_EQ(partides.size(), 1u);
    EXPECT_EQ(partides[0].hash, "h2");
    EXPECT_EQ(read(compte, "Joc", "altre.sav"), "<none>");
}

// Contents move in and out of the store, and into its history, in pieces: a save that spans
// several of them, ends inside one and is replaced by one of another size comes back byte for
// byte, as does an empty one, and so do the versions each replacement kept.
TEST_P(StoreTest, ContentsOfEverySizeComeBackWhole) {
    const auto compte = add_account("jugador");
    std::string large((std::size_t{9} << 20) + 7, '\0');
    std::uint32_t state = 12345;
    for (char& c : large) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
    const std::string contents[] = {large, large.substr(3, (std::size_t{5} << 20) + 1), std::string()};
    for (const std::string& contingut : contents) {
        SCOPED_TRACE(contingut.size());
        const std::string hash = "h" + std::to_string(contingut.size());
        ASSERT_TRUE(store->put_partida(compte, "Joc", "s.sav", bytes(contingut), hash).ok());
        EXPECT_TRUE(read(compte, "Joc", "s.sav") == contingut);
    }
    EXPECT_EQ(read(compte, "Joc", "cap.sav"), "<none>");
    const auto versions = store->list_versions(compte, "Joc").value();
    ASSERT_EQ(versions.size(), 2u);
    for (std::size_t i = 0; i < versions.size(); ++i) {
        const std::string& kept = contents[1 - i];  // newest first
        EXPECT_EQ(versions[i].mida, kept.size());
        auto found = store->read_versio(compte, "Joc", "s.sav", versions[i].id).value();
        ASSERT_TRUE(found);
        EXPECT_TRUE(*found == bytes(kept));
    }
}

// A content larger than a row keeps lives apart from it, and goes when nothing refers to it any
// more: never stored (refused, or dropped before its write), replaced past the versions kept,
// or removed with its game or account.
TEST_P(StoreTest, ContentsKeptApartFromTheirRowsGoWhenNothingRefersToThem) {
    store->set_max_en_fila(64);
    store->set_versions_per_partida(1);
    const auto compte = add_account("jugador");
    const std::string gran(3000, 'g');
    Condicions cap;
    cap.si_coincideix = Condicions::Etiquetes{false, {"cap"}};
    {
        auto entrant = store->begin_contingut().value();
        ASSERT_TRUE(entrant->append(bytes(gran)).ok());
    }
    EXPECT_EQ(store->put_partida(compte, "Joc", "s.sav", bytes(gran), "h0", cap).value(),
              Escriptura::Refusada);
    Store::PartidaLot refused{"lot.sav", bytes(gran), "hl", cap};
    EXPECT_EQ(store->put_partides(compte, "Joc", std::span(&refused, 1)).value(),
              std::vector<Escriptura>{Escriptura::Refusada});
    ASSERT_TRUE(store->set_account_quota("jugador", 100).value());
    EXPECT_EQ(store->put_partida(compte, "Joc", "s.sav", bytes(gran), "h0").value(), Escriptura::SenseEspai);
    ASSERT_TRUE(store->set_account_quota("jugador", std::nullopt).value());
    EXPECT_EQ(contents_apart(), 0);

    // Each replacement keeps the content it replaced as the one version.
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(store
                        ->put_partida(compte, "Joc", "s.sav", bytes(gran + std::to_string(i)),
                                      "h" + std::to_string(i))
                        .ok());
    EXPECT_EQ(read(compte, "Joc", "s.sav"), gran + "3");
    const auto versions = store->list_versions(compte, "Joc").value();
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(store->read_versio(compte, "Joc", "s.sav", versions[0].id).value(), bytes(gran + "2"));
    EXPECT_EQ(contents_apart(), 2);
    // A small content in its place: the large one becomes the version, the older one goes.
    ASSERT_TRUE(store->put_partida(compte, "Joc", "s.sav", bytes("petita"), "hp").ok());
    EXPECT_EQ(contents_apart(), 1);
    EXPECT_EQ(store->account_sizes().value()[0].bytes, 6);

    ASSERT_TRUE(store->put_partida(compte, "Altre", "s.sav", bytes(gran), "h0").ok());
    ASSERT_TRUE(store->delete_videojoc(compte, "Joc").value());
    EXPECT_EQ(contents_apart(), 1);
    ASSERT_TRUE(store->remove_account("jugador").value());
    EXPECT_EQ(contents_apart(), 0);
}

// A large content kept in its row, as every content was before larger ones went apart, reads
// back whole a piece at a time, and becomes a version when a content kept apart replaces it.
TEST_P(StoreTest, ALargeContentKeptInItsRowReadsBackAndBecomesAVersion) {
    const auto compte = add_account("jugador");
    std::string fila((std::size_t{5} << 20) + 3, '\0');
    for (std::size_t i = 0; i < fila.size(); ++i) fila[i] = static_cast<char>(i * 7 + i / 4093);
    store->set_max_en_fila(fila.size());
    ASSERT_TRUE(store->put_partida(compte, "Joc", "s.sav", bytes(fila), "h1").ok());
    store->set_max_en_fila(Store::MAX_EN_FILA);
    EXPECT_TRUE(read(compte, "Joc", "s.sav") == fila);
    EXPECT_EQ(contents_apart(), 0);
    ASSERT_TRUE(store->put_partida(compte, "Joc", "s.sav", bytes(fila + "!"), "h2").ok());
    EXPECT_EQ(contents_apart(), 1);
    const auto versions = store->list_versions(compte, "Joc").value();
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(store->read_versio(compte, "Joc", "s.sav", versions[0].id).value(), bytes(fila));
    EXPECT_TRUE(read(compte, "Joc", "s.sav") == fila + "!");
}

TEST_P(StoreTest, ARecreatedAccountInheritsNothing) {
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

TEST_P(StoreTest, KeepsEverythingAcrossReopening) {
    auto compte = add_account("a");
    ASSERT_TRUE(store->put_partida(compte, "Joc", "s.sav", bytes("dades"), "h").ok());
    const EstatMagatzem before = store->estat(compte).value();
    store.reset();
    store = open();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->list_accounts().value(), std::vector<std::string>{"a"});
    EXPECT_EQ(read(compte, "Joc", "s.sav"), "dades");
    EXPECT_EQ(store->estat(compte).value().identitat, before.identitat);
    EXPECT_EQ(store->estat(compte).value().revisio, before.revisio);
}

TEST_P(StoreTest, ConditionalWritesChangeNothingWhenTheSaveMovedOnAndEveryChangeRaisesTheRevision) {
    auto compte = add_account("a");
    const EstatMagatzem fresh = store->estat(compte).value();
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
    // Nor does a refused write leave a version of what it did not replace.
    EXPECT_TRUE(store->list_versions(compte, "Joc").value().empty());
    // A refused write to an unknown game does not create the game either.
    EXPECT_EQ(store->put_partida(compte, "Altre", "s.sav", bytes("x"), "hx", at_h1).value(),
              Escriptura::Refusada);
    EXPECT_EQ(store->list_videojocs(compte).value(), std::vector<std::string>{"Joc"});

    const std::int64_t before = store->estat(compte).value().revisio;
    EXPECT_GT(before, fresh.revisio);
    EXPECT_EQ(store->put_partida(compte, "Joc", "s.sav", bytes("2"), "h2", at_h1).value(),
              Escriptura::Reemplacada);
    const std::int64_t after_put = store->estat(compte).value().revisio;
    EXPECT_GT(after_put, before);
    EXPECT_EQ(store->delete_partida(compte, "Joc", "s.sav", at_h1).value(), Escriptura::Refusada);
    EXPECT_EQ(store->estat(compte).value().revisio, after_put);
    const Condicions at_h2{etiquetes({"h1", "h2"}), std::nullopt};
    EXPECT_EQ(store->delete_partida(compte, "Joc", "s.sav", at_h2).value(), Escriptura::Esborrada);
    EXPECT_GT(store->estat(compte).value().revisio, after_put);
    EXPECT_EQ(store->delete_partida(compte, "Joc", "s.sav").value(), Escriptura::NoExisteix);
    EXPECT_EQ(store->estat(compte).value().identitat, fresh.identitat);
}

// A batch writes each save on its own conditions, in one transaction (the same save twice
// builds on itself, and a replaced one keeps its version), and a batched read brings the saves
// that exist, leaving out one that would pass its byte budget while still bringing smaller
// ones after it.
TEST_P(StoreTest, BatchesWriteEachSaveOnItsOwnConditionsAndReadWithinABudget) {
    auto compte = add_account("a");
    ASSERT_EQ(store->put_partida(compte, "Joc", "vella.sav", bytes("v1"), "hv1").value(), Escriptura::Creada);
    const Condicions absent{std::nullopt, Condicions::Etiquetes{true, {}}};
    const Condicions at_hv1{Condicions::Etiquetes{false, {"hv1"}}, std::nullopt};
    const Condicions at_h0{Condicions::Etiquetes{false, {"h0"}}, std::nullopt};
    std::vector<Store::PartidaLot> lot = {
        {"nova.sav", bytes("nova"), "hn", absent}, {"vella.sav", bytes("v2"), "hv2", at_hv1},
        {"refusada.sav", bytes("x"), "hx", at_h0}, {"nova.sav", bytes("nova 2"), "hn2", absent},
        {"buida.sav", bytes(""), "hb", {}},
    };
    EXPECT_EQ(store->put_partides(compte, "Joc", lot).value(),
              (std::vector<Escriptura>{Escriptura::Creada, Escriptura::Reemplacada, Escriptura::Refusada,
                                       Escriptura::Refusada, Escriptura::Creada}));
    EXPECT_EQ(read(compte, "Joc", "nova.sav"), "nova");
    EXPECT_EQ(read(compte, "Joc", "vella.sav"), "v2");
    EXPECT_EQ(read(compte, "Joc", "refusada.sav"), "<none>");
    auto versions = store->list_versions(compte, "Joc").value();
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].hash, "hv1");

    const std::vector<std::string> noms = {"vella.sav", "nova.sav", "cap.sav", "buida.sav"};
    auto totes = store->read_partides(compte, "Joc", noms, 1000).value();
    ASSERT_EQ(totes.size(), 3u);
    EXPECT_EQ(totes[0], (PartidaGuardadaContingutAPI{"vella.sav", bytes("v2")}));
    EXPECT_EQ(totes[1], (PartidaGuardadaContingutAPI{"nova.sav", bytes("nova")}));
    EXPECT_EQ(totes[2], (PartidaGuardadaContingutAPI{"buida.sav", bytes("")}));
    // Five bytes: "v2" fits, "nova" would pass the budget, the empty one still fits.
    auto retallades = store->read_partides(compte, "Joc", noms, 5).value();
    ASSERT_EQ(retallades.size(), 2u);
    EXPECT_EQ(retallades[0].nom, "vella.sav");
    EXPECT_EQ(retallades[1].nom, "buida.sav");
    // Another account's saves are never in it.
    auto altre = add_account("b");
    EXPECT_TRUE(store->read_partides(altre, "Joc", noms, 1000).value().empty());
}

// Clients on two server processes write the same saves at once, each write conditional on the
// version its client last saw, as the sync engine does: every write that is not refused builds
// on the one before, only one of several creations of a save succeeds, and nothing fails.
TEST_P(StoreTest, ConditionalWritesFromTwoProcessesAtOnceLoseNothing) {
    auto compte = add_account("a");
    auto other = open();
    ASSERT_NE(other, nullptr);
    constexpr int threads = 4;
    constexpr int increments = 20;
    std::atomic<int> created = 0;
    std::atomic<int> failures = 0;
    auto work = [&](Store& handle, int thread) {
        const std::string own = "own" + std::to_string(thread);
        const Condicions absent{std::nullopt, Condicions::Etiquetes{true, {}}};
        auto once = handle.put_partida(compte, "Joc", "unique.sav", bytes(own), own, absent);
        if (!once) ++failures;
        if (once && *once == Escriptura::Creada) ++created;
        for (int done = 0; done < increments;) {
            auto partides = handle.list_partides(compte, "Joc");
            if (!partides) {
                ++failures;
                return;
            }
            std::optional<std::string> actual;
            for (const auto& p : *partides)
                if (p.nom == "counter.sav") actual = p.hash;
            // The hash is the counter's value, so the next value follows from the listing alone.
            const int next = actual ? std::stoi(*actual) + 1 : 1;
            const Condicions condicions =
                actual ? Condicions{Condicions::Etiquetes{false, {*actual}}, std::nullopt} : absent;
            auto written = handle.put_partida(compte, "Joc", "counter.sav", bytes(std::to_string(next)),
                                              std::to_string(next), condicions);
            if (!written) {
                ++failures;
                return;
            }
            if (*written != Escriptura::Refusada) ++done;
        }
    };
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) running.emplace_back(work, std::ref(i % 2 == 0 ? *store : *other), i);
    for (auto& t : running) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(read(compte, "Joc", "counter.sav"), std::to_string(threads * increments));
    EXPECT_EQ(store->list_partides(compte, "Joc").value().size(), 2u);
}

// A database that a newer server has upgraded is left alone, with a message that says why.
TEST_P(StoreTest, ANewerSchemaIsRefused) {
    store.reset();
    if (GetParam() == Backend::Postgres) {
        postgres->sql(db, "UPDATE esquema SET versio = versio + 1");
    } else {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    auto opened = Store::open(db);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message,
              "La base de dades \"" + db_per_mostrar(db) + "\" és d'una versió més nova d'aquest servidor.");
}

// The password of a PostgreSQL URI, in its user-info or its parameters, never reaches a message.
// A database written before the history existed: schema 2, without the versions table.
TEST_P(StoreTest, ADatabaseOfSchemaTwoGainsTheHistoryAndKeepsItsSavesAndIdentity) {
    auto compte = add_account("a");
    ASSERT_TRUE(store->put_partida(compte, "Joc", "s.sav", bytes("dades"), "h1").ok());
    const EstatMagatzem before = store->estat(compte).value();
    store.reset();
    if (GetParam() == Backend::Postgres) {
        // Schema 2 as it was: one revision for the whole store, raised by every write, which
        // its clients last saw; the revision per account and the login records came later.
        postgres->sql(
            db,
            "DROP TABLE versions; DROP TABLE intents; DROP TABLE sessions;"
            "ALTER TABLE partides DROP COLUMN canviat;"
            "DROP TRIGGER objecte_partida ON partides; DROP FUNCTION objecte_deixat();"
            "ALTER TABLE partides DROP COLUMN objecte, DROP COLUMN mida;"
            "DROP TRIGGER revisio_partida ON partides; DROP TRIGGER revisio_videojoc ON videojocs;"
            "DROP FUNCTION partida_nova_revisio(); DROP FUNCTION videojoc_nova_revisio();"
            "DROP FUNCTION compte_nova_revisio(BIGINT);"
            "ALTER TABLE comptes DROP COLUMN revisio, DROP COLUMN desactivat, DROP COLUMN quota;"
            "DROP SEQUENCE revisions;"
            "UPDATE magatzem SET revisio = " +
                std::to_string(before.revisio) +
                ";"
                "CREATE FUNCTION magatzem_nova_revisio() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                "UPDATE magatzem SET revisio = revisio + 1 WHERE id = 1; RETURN NULL; END $$;"
                "CREATE TRIGGER revisio_partida AFTER INSERT OR UPDATE OR DELETE ON partides "
                "FOR EACH ROW EXECUTE FUNCTION magatzem_nova_revisio();"
                "CREATE TRIGGER revisio_videojoc AFTER INSERT OR DELETE ON videojocs "
                "FOR EACH ROW EXECUTE FUNCTION magatzem_nova_revisio();"
                "UPDATE esquema SET versio = 2");
    } else {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        EXPECT_EQ(
            sqlite3_exec(raw,
                         "DROP TABLE sessions; ALTER TABLE partides DROP COLUMN canviat;"
                         "DROP TABLE versions; DROP TABLE fitxers_deixats;"
                         "DROP TRIGGER fitxer_partida_esborrada; DROP TRIGGER fitxer_partida_canviat;"
                         "DROP INDEX partides_per_fitxer; ALTER TABLE partides DROP COLUMN fitxer;"
                         "ALTER TABLE partides DROP COLUMN mida; ALTER TABLE comptes DROP COLUMN desactivat;"
                         "ALTER TABLE comptes DROP COLUMN quota; PRAGMA user_version = 2;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(raw);
    }

    store = open();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(read(compte, "Joc", "s.sav"), "dades");
    EXPECT_EQ(store->estat(compte).value().identitat, before.identitat);
    EXPECT_EQ(store->estat(compte).value().revisio, before.revisio);
    EXPECT_EQ(store->put_partida(compte, "Joc", "s.sav", bytes("noves"), "h2").value(),
              Escriptura::Reemplacada);
    EXPECT_EQ(store->delete_partida(compte, "Joc", "s.sav").value(), Escriptura::Esborrada);
    const auto versions = store->list_versions(compte, "Joc").value();
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].hash, "h2");
    EXPECT_EQ(versions[1].hash, "h1");
    EXPECT_EQ(versions[1].mida, 5u);
    EXPECT_EQ(store->read_versio(compte, "Joc", "s.sav", versions[1].id).value(), bytes("dades"));
    // At most the limit per save, the newest kept: h1 and h2 go before h3 and h4.
    store->set_versions_per_partida(2);
    for (const char* h : {"h3", "h4", "h5"})
        ASSERT_TRUE(store->put_partida(compte, "Joc", "s.sav", bytes(h), h).ok());
    const auto limited = store->list_versions(compte, "Joc").value();
    ASSERT_EQ(limited.size(), 2u);
    EXPECT_EQ(limited[0].hash, "h4");
    EXPECT_EQ(limited[1].hash, "h3");
    // Another account reaches none of it.
    auto altre = add_account("b");
    EXPECT_TRUE(store->list_versions(altre, "Joc").value().empty());
    EXPECT_FALSE(store->read_versio(altre, "Joc", "s.sav", limited[1].id).value());
}

TEST(StoreLocationTest, APostgresPasswordIsNeverShown) {
    const std::pair<std::string, std::string> cases[] = {
        {"postgresql://rovak:s3cret@db.example:5432/saves", "postgresql://db.example:5432/saves"},
        {"postgres://db.example/saves?user=rovak&password=s3cret", "postgres://db.example/saves"},
        {"/srv/rovak/rovak-server.db", "/srv/rovak/rovak-server.db"},
        {"postgresql.db", "postgresql.db"},
    };
    for (const auto& [db, shown] : cases) EXPECT_EQ(db_per_mostrar(db), shown) << db;
    EXPECT_FALSE(is_postgres_uri("postgresql.db"));

    // Nothing listens on port 1: the connection fails, and says where without the password.
    auto opened = Store::open("postgresql://rovak:s3cret@127.0.0.1:1/saves?connect_timeout=5");
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().message.find("postgresql://127.0.0.1:1/saves"), std::string::npos)
        << opened.error().message;
    EXPECT_EQ(opened.error().message.find("s3cret"), std::string::npos) << opened.error().message;
}

TEST(SqliteStoreTest, OpeningSomethingThatIsNotADatabaseFails) {
    test::TempDir dir;
    test::write_file(dir / "text.db",
                     "this is not a database, just some text that is long enough to matter\n");
    auto opened = Store::open((dir / "text.db").string());
    ASSERT_FALSE(opened.ok());
    EXPECT_FALSE(opened.error().message.empty());
    EXPECT_FALSE(Store::open((dir / "missing" / "x.db").string()).ok());
}

// Commits only append to the write-ahead log; copying it back into the database is left to a
// thread of the store's own. It must still happen while the store stays open, or the log would
// hold every save ever written and the database file none.
TEST(SqliteStoreTest, TheLogIsCopiedIntoTheDatabaseWhileTheStoreStaysOpen) {
    test::TempDir dir;
    const std::filesystem::path path = dir / "store.db";
    auto opened = Store::open(path.string());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    Store& store = **opened;
    auto password = hash_password("x", 1);
    ASSERT_TRUE(password.ok());
    ASSERT_TRUE(store.add_account("a", *password).value());
    const std::int64_t compte = store.find_account("a").value()->id;

    constexpr std::size_t saves = 12;
    const Contingut save(std::size_t{2} << 20, std::uint8_t{0x5a});
    // Kept in their rows, which go through the log, rather than in files of their own.
    store.set_max_en_fila(save.size());
    for (std::size_t i = 0; i < saves; ++i) {
        auto put = store.put_partida(compte, "Joc", "s" + std::to_string(i) + ".sav", save, "h");
        ASSERT_TRUE(put.ok()) << put.error().message;
    }
    const auto copied = [&] { return std::filesystem::file_size(path) >= (saves - 2) * save.size(); };
    for (int waited = 0; waited < 200 && !copied(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(copied()) << "database file: " << std::filesystem::file_size(path) << " bytes";
    auto back = store.read_partida(compte, "Joc", "s0.sav");
    ASSERT_TRUE(back.ok() && *back);
    EXPECT_TRUE(**back == save);
}

// A process that stopped while a large content was on its way leaves a file that the next start
// removes; a content still being written meanwhile, by this process or another, is left alone.
TEST(SqliteStoreTest, OpeningRemovesLeftContentFilesButNotOneBeingWritten) {
    test::TempDir dir;
    const std::string db = (dir / "store.db").string();
    auto first = Store::open(db);
    ASSERT_TRUE(first.ok()) << first.error().message;
    (*first)->set_max_en_fila(10);
    auto password = hash_password("x", 1);
    ASSERT_TRUE(password.ok());
    ASSERT_TRUE((*first)->add_account("a", *password).value());
    const std::int64_t compte = (*first)->find_account("a").value()->id;
    auto entrant = (*first)->begin_contingut().value();
    ASSERT_TRUE(entrant->append(bytes(std::string(100, 'a'))).ok());
    const std::filesystem::path folder = db + "-continguts";
    std::ofstream(folder / "0123456789abcdef0123456789abcdef") << "left behind";

    auto second = Store::open(db);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_FALSE(std::filesystem::exists(folder / "0123456789abcdef0123456789abcdef"));
    ASSERT_TRUE(entrant->append(bytes(std::string(100, 'b'))).ok());
    EXPECT_EQ((*first)->put_partida(compte, "Joc", "s.sav", *entrant, "h", {}).value(), Escriptura::Creada);
    auto back = (*second)->read_partida(compte, "Joc", "s.sav").value();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes(std::string(100, 'a') + std::string(100, 'b')));
}

// A backup takes the saves kept in files along, into the folder beside the copy, so that the
// copy opened in the database's place has them all.
TEST(SqliteStoreTest, ABackupTakesTheContentFilesAlong) {
    test::TempDir dir;
    const std::string db = (dir / "store.db").string();
    const std::string copy = (dir / "copia.db").string();
    const std::string gran(5000, 'g');
    std::int64_t compte = 0;
    {
        auto store = Store::open(db);
        ASSERT_TRUE(store.ok()) << store.error().message;
        (*store)->set_max_en_fila(100);
        auto password = hash_password("x", 1);
        ASSERT_TRUE(password.ok());
        ASSERT_TRUE((*store)->add_account("a", *password).value());
        compte = (*store)->find_account("a").value()->id;
        ASSERT_TRUE((*store)->put_partida(compte, "Joc", "gran.sav", bytes(gran), "h").ok());
        auto backed_up = SqliteStore::backup(db, copy);
        ASSERT_TRUE(backed_up.ok()) << backed_up.error().message;
    }
    std::filesystem::remove_all(db + "-continguts");
    auto restored = Store::open(copy);
    ASSERT_TRUE(restored.ok()) << restored.error().message;
    auto back = (*restored)->read_partida(compte, "Joc", "gran.sav");
    ASSERT_TRUE(back.ok()) << back.error().message;
    ASSERT_TRUE(*back);
    EXPECT_EQ(**back, bytes(gran));
}

// The revision a client checks for rollbacks counts every change to its account's data; two
// accounts' writes may share it (SQLite) or not (PostgreSQL, where one shared row would make
// every write of every account queue on it), but it never goes back for either.
TEST_P(StoreTest, AWriteRaisesItsAccountsRevisionAndNoneGoesBack) {
    auto a = add_account("a");
    auto b = add_account("b");
    const std::int64_t a_before = store->estat(a).value().revisio;
    const std::int64_t b_before = store->estat(b).value().revisio;
    ASSERT_TRUE(store->put_partida(a, "Joc", "s.sav", bytes("1"), "h1").ok());
    EXPECT_GT(store->estat(a).value().revisio, a_before);
    EXPECT_GE(store->estat(b).value().revisio, b_before);
    if (GetParam() == Backend::Postgres) {
        EXPECT_EQ(store->estat(b).value().revisio, b_before);
    }
    // A batch of several saves is one change.
    const std::int64_t a_after = store->estat(a).value().revisio;
    std::vector<Store::PartidaLot> lot = {{"x.sav", bytes("x"), "hx", {}}, {"y.sav", bytes("y"), "hy", {}}};
    ASSERT_TRUE(store->put_partides(a, "Joc", lot).ok());
    EXPECT_GT(store->estat(a).value().revisio, a_after);
    // A new account starts beyond every revision a client of an earlier one may have seen.
    if (GetParam() == Backend::Postgres) {
        ASSERT_TRUE(store->remove_account("a").value());
        auto again = add_account("a");
        EXPECT_GT(store->estat(again).value().revisio, store->estat(b).value().revisio);
    }
}

// The login throttle's records, where the store keeps them, are shared by every handle on it
// and dropped once forgotten.
TEST_P(StoreTest, LoginRecordsAreSharedAndForgotten) {
    if (!store->keeps_login_records()) GTEST_SKIP() << "this store leaves them to each process";
    std::vector<RegistreIntents> records = {{"u:jo", 2, 1'000'000}, {"a:10.0.0.1", 1, 2'000'000}};
    ASSERT_TRUE(store->save_login_records(records).ok());
    // An older record does not replace a newer one.
    std::vector<RegistreIntents> stale = {{"u:jo", 9, 500'000}};
    ASSERT_TRUE(store->save_login_records(stale).ok());
    auto other = open();
    ASSERT_NE(other, nullptr);
    auto all = other->login_records(0, 0).value();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& record : all) {
        if (record.clau == "u:jo") {
            EXPECT_EQ(record.fallades, 2);
        }
    }
    EXPECT_EQ(other->login_records(1'500'000, 0).value().size(), 1u);
    // Forgetting what is older than 1'500'000 leaves only the address's.
    auto kept = other->login_records(0, 1'500'000).value();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].clau, "a:10.0.0.1");
}

// The web page's sessions are seen by every process on the store, end when they expire, are
// signed out, or their account is disabled or has its sessions ended.
TEST_P(StoreTest, WebSessionsAreSharedAndEnd) {
    const std::int64_t jo = add_account("jo");
    const std::int64_t tu = add_account("tu");
    ASSERT_TRUE(store->add_sessio("h-jo-1", jo, 2000, 1000).ok());
    ASSERT_TRUE(store->add_sessio("h-jo-2", jo, 2000, 1000).ok());
    ASSERT_TRUE(store->add_sessio("h-tu", tu, 1500, 1000).ok());
    auto other = open();
    ASSERT_NE(other, nullptr);
    auto found = other->find_sessio("h-jo-1", 1001).value();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->compte, jo);
    EXPECT_EQ(found->nom, "jo");
    EXPECT_FALSE(other->find_sessio("h-tu", 1500).value().has_value()) << "expired";
    EXPECT_FALSE(other->find_sessio("cap", 1001).value().has_value());

    ASSERT_TRUE(store->delete_sessio("h-jo-1").ok());
    EXPECT_FALSE(other->find_sessio("h-jo-1", 1001).value().has_value());
    ASSERT_TRUE(store->set_account_disabled("jo", true).value());
    EXPECT_FALSE(other->find_sessio("h-jo-2", 1001).value().has_value()) << "disabled account";
    ASSERT_TRUE(store->set_account_disabled("jo", false).value());
    EXPECT_TRUE(other->find_sessio("h-jo-2", 1001).value().has_value());
    ASSERT_TRUE(store->delete_sessions(jo).ok());
    EXPECT_FALSE(other->find_sessio("h-jo-2", 1001).value().has_value());
    // Removing the account takes its sessions along.
    ASSERT_TRUE(store->add_sessio("h-tu-2", tu, 9000, 1000).ok());
    ASSERT_TRUE(store->remove_account("tu").value());
    EXPECT_FALSE(other->find_sessio("h-tu-2", 1001).value().has_value());
}

TEST_P(StoreTest, TheDetailedListingHasEachSavesSizeAndLastChange) {
    const std::int64_t jo = add_account("jo");
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_TRUE(store->put_partida(jo, "joc", "b.sav", bytes("abc"), sha256_hex("abc")).ok());
    ASSERT_TRUE(store->put_partida(jo, "joc", "a.sav", bytes("x"), sha256_hex("x")).ok());
    // Large enough to live apart from its row: its size is still known.
    store->set_max_en_fila(4);
    ASSERT_TRUE(store->put_partida(jo, "joc", "b.sav", bytes("abcdefgh"), sha256_hex("abcdefgh")).ok());
    auto partides = store->list_partides_detall(jo, "joc").value();
    ASSERT_EQ(partides.size(), 2u);
    EXPECT_EQ(partides[0].nom, "a.sav");
    EXPECT_EQ(partides[0].mida, 1);
    EXPECT_EQ(partides[1].nom, "b.sav");
    EXPECT_EQ(partides[1].hash, sha256_hex("abcdefgh"));
    EXPECT_EQ(partides[1].mida, 8);
    for (const auto& p : partides) {
        EXPECT_GE(p.canviat, before);
        EXPECT_LE(p.canviat, before + 60);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::Sqlite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
}  // namespace rovak::server
