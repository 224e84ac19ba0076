/*
 * Runs the operator's two whole-database commands and turns their results into messages and an
 * exit status. The entry point settles which database is meant, then hands it to the backup or to
 * the renewal of its identity. Success is reported on one stream with status 0, failures on the
 * other with a nonzero status.
 */
#include "rk_server/store_command.h"

#include <filesystem>
#include <ostream>

#include "rk_server/db_path.h"
#include "rk_server/sqlite_store.h"
#include "rk_server/store.h"

namespace rovak::server {
namespace {

int backup(const std::string& db, const std::string& desti, std::ostream& out, std::ostream& err) {
    if (is_postgres_uri(db)) {
        // pg_dump already takes a consistent copy of a database in use, in every format the
        // operator's other tools read.
        err << "rovak-server: una base de dades PostgreSQL es copia amb pg_dump: pg_dump --format=custom "
               "--file="
            << desti << " '" << db_per_mostrar(db)
            << "'. Després de restaurar-la amb pg_restore, executeu rovak-server restored --db amb la "
               "mateixa URI abans d'engegar-hi els servidors.\n";
        // Status 2 sets a backup that does not apply to this kind of database apart from one that
        // was tried and failed, which gives 1.
        return 2;
    }
    auto copied = SqliteStore::backup(db, desti);
    if (!copied) {
        err << "rovak-server: no s'ha pogut fer la còpia: " << copied.error().message << '\n';
        return 1;
    }
    out << "Còpia de " << db << " feta a " << desti
        << ". Per restaurar-la, atureu els servidors i poseu-la al lloc de la base de dades.\n";
    std::error_code error;
    // The folder is mentioned only if the copy has one. With the error_code overload a failed
    // check counts as no folder instead of throwing after the copy is already made.
    if (std::filesystem::is_directory(desti + "-continguts", error))
        out << "Les partides grans són a la carpeta " << desti
            << "-continguts: restaureu-la alhora, amb el nom " << db << "-continguts.\n";
    return 0;
}

int restored(const std::string& db, std::ostream& out, std::ostream& err) {
    // Opening through Store::open lets this command serve both backends, unlike the backup, and
    // brings the schema up to date before the identity changes.
    auto store = Store::open(db);
    if (store) {
        auto renewed = (*store)->renew_identity();
        if (renewed) {
            out << "La base de dades " << db_per_mostrar(db)
                << " té una identitat nova: cada client hi veurà un servidor que ha perdut canvis, hi "
                   "tornarà a pujar el que hi falti i no esborrarà res perquè hi falti.\n";
            return 0;
        }
        err << "rovak-server: " << renewed.error().message << '\n';
        return 1;
    }
    err << "rovak-server: " << store.error().message << '\n';
    return 1;
}

}  // namespace

int run_store_command(const StoreCommand& command, std::ostream& out, std::ostream& err) {
    std::string db = command.db_path;
    if (db.empty()) {
        auto path = default_db_path();
        if (!path) {
            err << "rovak-server: " << path.error().message << '\n';
            return 1;
        }
        db = *path;
    }
    switch (command.accio) {
        case StoreCommand::Accio::Backup:
            return backup(db, command.desti, out, err);
        case StoreCommand::Accio::Restored:
            return restored(db, out, err);
    }
    // Reached only if accio holds a value outside the enumeration; both named actions return from
    // the switch.
    return 1;
}

}  // namespace rovak::server
