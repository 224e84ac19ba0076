#include "rk_server/account_command.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <iostream>
#include <limits>
#include <optional>

#include "rk_server/db_path.h"
#include "rk_server/login_throttle.h"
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

// The operator's texts of these commands, together.
constexpr const char* demana_contrasenya = "Contrasenya: ";
constexpr const char* demana_repeticio = "Repetiu-la: ";
constexpr const char* contrasenyes_diferents =
    "les dues contrasenyes no coincideixen: no s'ha canviat res. Torneu-ho a provar.";
constexpr const char* demana_nom =
    "Per eliminar-lo, escriviu-ne el nom (qualsevol altra cosa ho cancel·la): ";
constexpr const char* cancellat = "No s'ha eliminat res.";
constexpr const char* cal_yes =
    "l'entrada no és un terminal i no es pot demanar confirmació: per eliminar-lo, afegiu-hi --yes.";

std::string quantitat(std::int64_t n, const char* una, const char* moltes) {
    return std::to_string(n) + " " + (n == 1 ? una : moltes);
}

std::string bytes_text(std::int64_t n) {
    return quantitat(n, "byte", "bytes");
}

// A line of `in` without its line break; nothing at the end of the input.
std::optional<std::string> read_line(std::istream& in) {
    std::string line;
    if (!std::getline(in, line) && line.empty()) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool is_terminal(const std::istream& in) {
    return &in == &std::cin && isatty(STDIN_FILENO);
}

// Reads passwords: from a person at the terminal, unseen and after a prompt; from a pipe, a line.
class PasswordPrompt {
public:
    PasswordPrompt(std::istream& in, std::ostream& err) : m_in(in), m_err(err) {
        if (&in == &std::cin) m_hidden.emplace();
    }
    // Whether a person types it, who cannot see a slip of the finger.
    bool typed() const { return m_hidden && m_hidden->active(); }
    std::optional<std::string> read(const char* prompt) {
        if (typed()) m_err << prompt << std::flush;
        auto line = read_line(m_in);
        if (typed()) m_err << '\n';
        return line;
    }

private:
    std::istream& m_in;
    std::ostream& m_err;
    std::optional<HiddenInput> m_hidden;
};

// The password on standard input, derived: or nothing, after saying on `err` why not.
// `falta` starts the message for a missing line ("cal la contrasenya", ...).
std::optional<PasswordHash> read_password_hash(std::istream& in, std::ostream& err, int iteracions,
                                               std::string_view falta) {
    PasswordPrompt prompt(in, err);
    auto contrasenya = prompt.read(demana_contrasenya);
    if (!contrasenya) {
        err << "rovak-server: " << falta << ", en una línia, a l'entrada estàndard.\n";
        return std::nullopt;
    }
    if (contrasenya->empty()) {
        err << "rovak-server: la contrasenya no pot ser buida.\n";
        return std::nullopt;
    }
    if (prompt.typed() && prompt.read(demana_repeticio) != contrasenya) {
        err << "rovak-server: " << contrasenyes_diferents << '\n';
        return std::nullopt;
    }
    auto hash = hash_password(*contrasenya, iteracions);
    if (!hash) {
        err << "rovak-server: " << hash.error().message << '\n';
        return std::nullopt;
    }
    return std::move(*hash);
}

// What goes with an account when it is removed.
struct ContingutCompte {
    std::int64_t partides = 0;
    std::int64_t bytes = 0;
    std::int64_t versions = 0;  // former contents of its saves
    std::int64_t bytes_versions = 0;
};

std::string describe(const ContingutCompte& contingut) {
    return quantitat(contingut.partides, "partida", "partides") + " (" + bytes_text(contingut.bytes) +
           ") i " + quantitat(contingut.versions, "versió anterior", "versions anteriors") + " (" +
           bytes_text(contingut.bytes_versions) + ")";
}

// Nothing when there is no such account.
Result<std::optional<ContingutCompte>> count_contingut(Store& store, std::string_view nom) {
    RK_TRY_ASSIGN(auto compte, store.find_account(nom));
    if (!compte) return std::optional<ContingutCompte>();
    ContingutCompte out;
    RK_TRY_ASSIGN(auto mides, store.account_sizes());
    for (const MidaCompte& mida : mides) {
        if (mida.nom != nom) continue;
        out.partides = mida.partides;
        out.bytes = mida.bytes;
    }
    RK_TRY_ASSIGN(auto videojocs, store.list_videojocs(compte->id));
    for (const std::string& videojoc : videojocs) {
        RK_TRY_ASSIGN(auto versions, store.list_versions(compte->id, videojoc));
        out.versions += static_cast<std::int64_t>(versions.size());
        for (const VersioAPI& versio : versions) out.bytes_versions += static_cast<std::int64_t>(versio.mida);
    }
    return std::optional<ContingutCompte>(out);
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
    auto hash = read_password_hash(in, err, command.pbkdf2_iterations, "cal la contrasenya");
    if (!hash) return 1;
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
    auto hash = read_password_hash(in, err, command.pbkdf2_iterations, "cal la contrasenya nova");
    if (!hash) return 1;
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

// Nothing of an account can be brought back once removed, so a person first reads what goes with
// it and types its name; a script says --yes, and is refused without it rather than left waiting.
int remove(Store& store, const AccountCommand& command, std::istream& in, std::ostream& out,
           std::ostream& err) {
    auto contingut = count_contingut(store, command.nom);
    if (!contingut) {
        err << "rovak-server: " << contingut.error().message << '\n';
        return 1;
    }
    if (!*contingut) {
        err << "rovak-server: el compte \"" << printable(command.nom) << "\" no existeix.\n";
        return 1;
    }
    const std::string descripcio = describe(**contingut);
    if (!command.confirmat) {
        if (!is_terminal(in)) {
            err << "rovak-server: el compte \"" << printable(command.nom) << "\" té " << descripcio << "; "
                << cal_yes << '\n';
            return 1;
        }
        err << "El compte \"" << printable(command.nom) << "\" té " << descripcio
            << ", que s'eliminaran per sempre.\n"
            << demana_nom << std::flush;
        if (read_line(in) != command.nom) {
            err << cancellat << '\n';
            return 1;
        }
    }
    auto removed = store.remove_account(command.nom);
    if (!removed) {
        err << "rovak-server: " << removed.error().message << '\n';
        return 1;
    }
    if (!*removed) {
        err << "rovak-server: el compte \"" << printable(command.nom) << "\" no existeix.\n";
        return 1;
    }
    out << "Compte eliminat: " << command.nom << ", amb " << descripcio << '\n';
    return 0;
}

// One line an account, its fields apart by tabs for scripts: the name, its saves, their bytes,
// its quota ("defecte" when the server's applies, 0 for none) and whether it is disabled.
int list(Store& store, std::ostream& out, std::ostream& err) {
    auto comptes = store.account_sizes();
    if (!comptes) {
        err << "rovak-server: " << comptes.error().message << '\n';
        return 1;
    }
    for (const MidaCompte& compte : *comptes) {
        out << compte.nom << '\t' << compte.partides << '\t' << compte.bytes << '\t';
        if (compte.quota)
            out << *compte.quota;
        else
            out << "defecte";
        out << '\t' << (compte.desactivat ? "desactivat" : "actiu") << '\n';
    }
    return 0;
}

int missing(const AccountCommand& command, std::ostream& err) {
    err << "rovak-server: el compte \"" << printable(command.nom) << "\" no existeix.\n";
    return 1;
}

// Running servers read the account at its next login: a disabled one is refused as a wrong
// password would be. A login remembered from before still reads the account each request.
int set_disabled(Store& store, const AccountCommand& command, bool desactivat, std::ostream& out,
                 std::ostream& err) {
    auto changed = store.set_account_disabled(command.nom, desactivat);
    if (!changed) {
        err << "rovak-server: " << changed.error().message << '\n';
        return 1;
    }
    if (!*changed) return missing(command, err);
    out << (desactivat ? "Compte desactivat: " : "Compte activat: ") << command.nom << '\n';
    return 0;
}

int set_quota(Store& store, const AccountCommand& command, std::ostream& out, std::ostream& err) {
    auto changed = store.set_account_quota(command.nom, command.quota);
    if (!changed) {
        err << "rovak-server: " << changed.error().message << '\n';
        return 1;
    }
    if (!*changed) return missing(command, err);
    out << "Quota de " << command.nom << ": ";
    if (!command.quota)
        out << "la del servidor (--quota)\n";
    else if (*command.quota == 0)
        out << "sense límit\n";
    else
        out << *command.quota << " bytes\n";
    return 0;
}

// Clears the name's failed logins where every server process on the store reads them.
int throttle_reset(Store& store, const AccountCommand& command, std::ostream& out, std::ostream& err) {
    if (!store.keeps_login_records()) {
        err << "rovak-server: amb SQLite, els intents fallits es guarden a la memòria del servidor en "
               "marxa: reinicieu-lo per oblidar-los (o espereu que passi el retard).\n";
        return 1;
    }
    const std::int64_t ara_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    const RegistreIntents record = LoginThrottle::cleared(command.nom, ara_ms);
    auto saved = store.save_login_records(std::span<const RegistreIntents>(&record, 1));
    if (!saved) {
        err << "rovak-server: " << saved.error().message << '\n';
        return 1;
    }
    out << "Intents fallits oblidats: " << command.nom << '\n';
    return 0;
}

}  // namespace

std::optional<std::int64_t> parse_mida(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() || value < 0) return std::nullopt;
    std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
    int shift = 0;
    if (suffix.size() == 1) {
        switch (std::toupper(static_cast<unsigned char>(suffix[0]))) {
            case 'K':
                shift = 10;
                break;
            case 'M':
                shift = 20;
                break;
            case 'G':
                shift = 30;
                break;
            case 'T':
                shift = 40;
                break;
            default:
                return std::nullopt;
        }
    } else if (!suffix.empty()) {
        return std::nullopt;
    }
    if (value > (std::numeric_limits<std::int64_t>::max() >> shift)) return std::nullopt;
    return value << shift;
}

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
            return remove(**store, command, in, out, err);
        case AccountCommand::Accio::List:
            return list(**store, out, err);
        case AccountCommand::Accio::Passwd:
            return passwd(**store, command, in, out, err);
        case AccountCommand::Accio::Disable:
            return set_disabled(**store, command, true, out, err);
        case AccountCommand::Accio::Enable:
            return set_disabled(**store, command, false, out, err);
        case AccountCommand::Accio::ThrottleReset:
            return throttle_reset(**store, command, out, err);
        case AccountCommand::Accio::Quota:
            return set_quota(**store, command, out, err);
    }
    return 1;
}

}  // namespace rovak::server
