#include "rk_server/account_command.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <optional>

#include "rk_server/db_path.h"
#include "rk_server/names.h"
#include "rk_server/store.h"

namespace rovak::server {
namespace {

// Turns the terminal's echo off while a person types the password; restores it when dropped.
class HiddenInput {
public:
    HiddenInput() {
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &m_saved) == 0) {
            termios hidden = m_saved;
            hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            m_active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) == 0;
        }
    }
    ~HiddenInput() {
        if (m_active) tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_saved);
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;
    bool active() const { return m_active; }

private:
    termios m_saved{};
    bool m_active = false;
};

std::optional<std::string> read_password(std::istream& in, std::ostream& err) {
    std::optional<HiddenInput> hidden;
    if (&in == &std::cin) {
        hidden.emplace();
        if (hidden->active()) err << "Contrasenya: " << std::flush;
    }
    std::string line;
    if (!std::getline(in, line) && line.empty()) return std::nullopt;
    if (hidden && hidden->active()) err << '\n';
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

Result<std::unique_ptr<Store>> open_store(const AccountCommand& command) {
    std::string path = command.db_path;
    if (path.empty()) {
        RK_TRY_ASSIGN(path, default_db_path());
    }
    return Store::open(path);
}

int add(Store& store, const AccountCommand& command, std::istream& in, std::ostream& out, std::ostream& err) {
    if (!is_valid_account_name(command.nom)) {
        err << "rovak-server: el nom de compte \"" << printable(command.nom)
            << "\" no és vàlid (sense \":\", \"/\" ni caràcters de control, fins a " << max_nom_bytes
            << " bytes).\n";
        return 1;
    }
    // Checked before the slow derivation; the insert below still settles a race.
    auto existing = store.find_account(command.nom);
    if (existing && *existing) {
        err << "rovak-server: el compte \"" << command.nom << "\" ja existeix.\n";
        return 1;
    }
    auto contrasenya = read_password(in, err);
    if (!contrasenya) {
        err << "rovak-server: cal la contrasenya, en una línia, a l'entrada estàndard.\n";
        return 1;
    }
    if (contrasenya->empty()) {
        err << "rovak-server: la contrasenya no pot ser buida.\n";
        return 1;
    }
    auto hash = hash_password(*contrasenya, command.pbkdf2_iterations);
    if (!hash) {
        err << "rovak-server: " << hash.error().message << '\n';
        return 1;
    }
    auto added = store.add_account(command.nom, *hash);
    if (!added) {
        err << "rovak-server: " << added.error().message << '\n';
        return 1;
    }
    if (!*added) {
        err << "rovak-server: el compte \"" << command.nom << "\" ja existeix.\n";
        return 1;
    }
    out << "Compte creat: " << command.nom << '\n';
    return 0;
}

// A new password for an existing account. A running server takes it at the account's next
// request: a remembered login no longer matches the stored hash.
int passwd(Store& store, const AccountCommand& command, std::istream& in, std::ostream& out,
           std::ostream& err) {
    auto existing = store.find_account(command.nom);
    if (!existing) {
        err << "rovak-server: " << existing.error().message << '\n';
        return 1;
    }
    if (!*existing) {
        err << "rovak-server: el compte \"" << printable(command.nom) << "\" no existeix.\n";
        return 1;
    }
    auto contrasenya = read_password(in, err);
    if (!contrasenya) {
        err << "rovak-server: cal la contrasenya nova, en una línia, a l'entrada estàndard.\n";
        return 1;
    }
    if (contrasenya->empty()) {
        err << "rovak-server: la contrasenya no pot ser buida.\n";
        return 1;
    }
    auto hash = hash_password(*contrasenya, command.pbkdf2_iterations);
    if (!hash) {
        err << "rovak-server: " << hash.error().message << '\n';
        return 1;
    }
    // Replaces the hash read above only: a change made meanwhile is not overwritten unseen.
    auto replaced = store.update_password((*existing)->id, (*existing)->password.hash, *hash);
    if (!replaced) {
        err << "rovak-server: " << replaced.error().message << '\n';
        return 1;
    }
    if (!*replaced) {
        err << "rovak-server: el compte \"" << printable(command.nom)
            << "\" ha canviat mentrestant; torneu-ho a provar.\n";
        return 1;
    }
    out << "Contrasenya canviada: " << command.nom << '\n';
    return 0;
}

int remove(Store& store, const AccountCommand& command, std::ostream& out, std::ostream& err) {
    auto removed = store.remove_account(command.nom);
    if (!removed) {
        err << "rovak-server: " << removed.error().message << '\n';
        return 1;
    }
    if (!*removed) {
        err << "rovak-server: el compte \"" << printable(command.nom) << "\" no existeix.\n";
        return 1;
    }
    out << "Compte eliminat: " << command.nom << '\n';
    return 0;
}

int list(Store& store, std::ostream& out, std::ostream& err) {
    auto noms = store.list_accounts();
    if (!noms) {
        err << "rovak-server: " << noms.error().message << '\n';
        return 1;
    }
    for (const auto& nom : *noms) out << nom << '\n';
    return 0;
}

}  // namespace

int run_account_command(const AccountCommand& command, std::istream& in, std::ostream& out,
                        std::ostream& err) {
    auto store = open_store(command);
    if (!store) {
        err << "rovak-server: " << store.error().message << '\n';
        return 1;
    }
    switch (command.accio) {
        case AccountCommand::Accio::Add:
            return add(**store, command, in, out, err);
        case AccountCommand::Accio::Remove:
            return remove(**store, command, out, err);
        case AccountCommand::Accio::List:
            return list(**store, out, err);
        case AccountCommand::Accio::Passwd:
            return passwd(**store, command, in, out, err);
    }
    return 1;
}

}  // namespace rovak::server
