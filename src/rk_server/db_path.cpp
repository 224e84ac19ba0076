/*
 * Chooses the default database file, tells PostgreSQL URIs from file paths, and makes a database
 * name fit to print.
 */
#include "rk_server/db_path.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/url_text.h"

namespace rovak::server {

Result<std::string> default_db_path() {
    namespace fs = std::filesystem;
    fs::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // XDG ignores a relative XDG_DATA_HOME, and so do we.
    if (xdg != nullptr && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else if (home != nullptr && *home != '\0') {
        base = fs::path(home) / ".local" / "share";
    } else {
        return make_error("No es troba la carpeta de dades de l'usuari: indiqueu la base de dades amb --db.");
    }
    fs::path folder = base / "rovak-server";
    std::error_code ec;
    bool created = fs::create_directories(folder, ec);
    // Restricts the folder only when this call created it, so an existing folder keeps the
    // permissions its owner gave it.
    if (!ec && created) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return make_error("No s'ha pogut crear \"" + folder.string() + "\": " + ec.message());
    return (folder / "rovak-server.db").string();
}

bool is_postgres_uri(std::string_view db) {
    return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

std::string db_per_mostrar(std::string_view db) {
    if (!is_postgres_uri(db)) return std::string(db);
    // Drops everything from '?' on, as a password may be a parameter there, and leaves the
    // user-info to url_sense_credencials. Without a '?', find gives npos and the whole URI is
    // passed.
    return url_sense_credencials(db.substr(0, db.find('?')));
}

}  // namespace rovak::server
