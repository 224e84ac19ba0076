/*
 * Turns a list of arguments into one of three commands (serving, accounts or the store) and hands
 * a parsed command to the function that runs it. CLI11 writes option values straight into local
 * structs, while the subcommands' callbacks merely note which action was chosen. After the parse,
 * the values taken as plain text, addresses and sizes, are converted, and the chosen struct is
 * wrapped in a Command. An error at either stage yields no command but an exit status, with its
 * message on the caller's streams. With no subcommand the program serves.
 */
#include "rk_server/cli.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <iostream>

#include "base/version.h"

namespace rovak::server {
namespace {

// Holds what CLI11 cannot put straight into ServeOptions: addresses and sizes still as text, and
// switches whose sense is negative. parse_command_line converts these after the parse and copies
// the rest from `options` as it stands.
struct ServeArgs {
    std::string listen = "127.0.0.1:8000";
    // Empty means that the option was not given, and then the metrics fields of ServeOptions keep
    // their defaults; `quota` below works the same way.
    std::string metrics_listen;
    std::string quota;
    bool no_zstd = false;
    bool no_subfolders = false;
    bool no_web = false;
    ServeOptions options;
};

// CLI11 keeps a reference to `db_path` and writes to it during the parse, so the string must
// outlive the app's parse. Without --db it keeps the value it had.
void add_db_option(CLI::App& app, std::string& db_path) {
    app.add_option("--db", db_path,
                   "Fitxer SQLite de la base de dades (per defecte, a la carpeta de dades de l'usuari), "
                   "o URI d'una base de dades PostgreSQL (postgresql://usuari@servidor:port/base)")
        ->option_text("PATH|URI");
}

// A hidden knob: tests create accounts with a cheap derivation so that they stay quick (the last
// one given counts, so that a test may ask for a costly one over its harness's default).
void add_iterations_option(CLI::App& app, int& iteracions) {
    // Zero rounds are refused here, as a usage error, before any command runs. The empty group
    // keeps the option out of the help text.
    app.add_option("--pbkdf2-iterations", iteracions)
        ->check(CLI::Range(1, 100'000'000))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->group("");
}

// A deadline in whole seconds; zero would cut every request off.
void add_seconds_option(CLI::App& app, const char* name, int& seconds, const char* help) {
    app.add_option(name, seconds, help)->option_text("SECONDS")->check(CLI::Range(1, 3600));
}

// The serving options go both on `serve` and on the bare program, which serves by default.
void add_serve_options(CLI::App& app, ServeArgs& args) {
    // Both registrations bind the same ServeArgs, so "rovak-server --listen HOST:PORT" and
    // "rovak-server serve --listen HOST:PORT" end in the same field, and the code after the parse
    // need not know which form was used.
    app.add_option("--listen", args.listen,
                   "Adreça on escoltar (per defecte 127.0.0.1:8000); el port 0 tria un port lliure")
        ->option_text("HOST:PORT");
    app.add_option(
           "--max-body", args.options.max_body,
           "Mida màxima del cos d'una petició, en bytes (per defecte 8 GiB + 1 MiB: una partida de 8 GiB en "
           "bytes sols, o el text de qualsevol partida de 2 GiB)")
        ->option_text("BYTES")
        ->check(CLI::PositiveNumber);
    // PositiveNumber refuses 0 here, unlike the options below where 0 has a meaning of its own,
    // such as "no limit".
    app.add_option("--upload-memory", args.options.upload_memory,
                   "Memòria que poden ocupar entre tots els cossos de les peticions en curs, en bytes "
                   "(per defecte 1 GiB); passat aquest límit, les pujades noves reben 503 amb Retry-After")
        ->option_text("BYTES")
        ->check(CLI::PositiveNumber);
    app.add_option("--versions", args.options.versions_per_partida,
                   "Versions anteriors que es guarden de cada partida (per defecte 20)")
        ->option_text("N")
        ->check(CLI::Range(1, 1'000'000));
    // Kept as text because of the K, M, G and T suffixes; parse_mida reads it after the parse, so
    // a malformed size is reported there and not by CLI11.
    app.add_option("--quota", args.quota,
                   "Espai que pot ocupar amb les seves partides cada compte sense quota pròpia, en bytes o "
                   "amb K, M, G o T (per defecte 0, sense límit); passat aquest límit, les pujades que el "
                   "fan créixer reben 507")
        ->option_text("SIZE");
    add_db_option(app, args.options.db_path);
    add_iterations_option(app, args.options.pbkdf2_iterations);
    app.add_option("--tls-cert", args.options.tls_cert,
                   "Certificat TLS (PEM, amb la cadena): serveix HTTPS en lloc d'HTTP")
        ->option_text("PATH");
    app.add_option("--tls-key", args.options.tls_key, "Clau privada del certificat TLS (PEM)")
        ->option_text("PATH");
    add_seconds_option(app, "--header-timeout", args.options.header_timeout_s,
                       "Segons per rebre la línia i les capçaleres d'una petició (per defecte 10)");
    add_seconds_option(app, "--stall-timeout", args.options.stall_timeout_s,
                       "Segons que pot estar aturat el cos d'una petició o d'una resposta (per defecte 30)");
    add_seconds_option(app, "--idle-timeout", args.options.idle_timeout_s,
                       "Segons que es manté oberta una connexió sense cap petició (per defecte 30)");
    app.add_option("--metrics-listen", args.metrics_listen,
                   "Adreça on servir GET /metrics (format de Prometheus), sense credencials: una adreça "
                   "interna (per defecte, cap)")
        ->option_text("HOST:PORT");
    // Does not go through add_seconds_option, whose range starts at 1: here 0 is valid and is the
    // default, closing the port without a drain period.
    app.add_option("--drain", args.options.drain_s,
                   "En rebre SIGTERM, segons que /healthz respon 503 mentre se serveixen encara les "
                   "peticions, abans de tancar el port (per defecte 0; darrere un balancejador, més que "
                   "el temps que triga a donar el servidor per caigut)")
        ->option_text("SECONDS")
        ->check(CLI::Range(0, 3600));
    app.add_option("--threads", args.options.threads,
                   "Fils que serveixen peticions (per defecte, segons els nuclis de la màquina)")
        ->option_text("N")
        ->check(CLI::Range(1, 4096));
    app.add_flag(
        "--no-zstd", args.no_zstd,
        "No comprimeix amb zstd ni ho anuncia als clients: els cossos viatgen tal com són (per a una "
        "xarxa local ràpida on el processador és el que costa)");
    app.add_flag("--no-subfolders", args.no_subfolders,
                 "No accepta partides dins de subcarpetes ni ho anuncia als clients: només noms de fitxer "
                 "sense \"/\", com els servidors que no en saben");
    app.add_flag("--no-web", args.no_web,
                 "No serveix la pàgina web per als propietaris dels comptes a / (només el protocol)");
    app.add_option("--trusted-proxy", args.options.trusted_proxies,
                   "Adreça d'un balancejador de càrrega de confiança: la seva capçalera "
                   "X-Forwarded-For dona l'adreça del client")
        ->option_text("ADDRESS");
    // 0 lifts the limit instead of refusing every new login, so the range has to include it. When
    // the option is repeated the last value counts.
    app.add_option("--new-login-checks", args.options.new_login_checks,
                   "Contrasenyes que es comproven alhora d'inicis de sessió des d'una adreça que no ha "
                   "entrat en aquell compte darrerament (per defecte, la meitat dels nuclis i com a mínim 2; "
                   "0, sense límit); les altres reben 429 amb Retry-After")
        ->option_text("N")
        ->check(CLI::Range(0, 4096))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--port-file", args.options.port_file,
                   "Fitxer on escriure el port un cop escolta (útil amb el port 0)")
        ->option_text("PATH");
    // A hidden knob for tests, which refuse logins on purpose and would otherwise wait seconds.
    app.add_option("--failed-login-delay-ms", args.options.failed_login_delay_ms)
        ->check(CLI::Range(0, 60'000))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->group("");
}

// Adds one action under `account`. All the actions share a single AccountCommand, which works
// because exactly one of them can be chosen in a parse. Both `command` and `chosen` are held by
// reference until then, so they must outlive the app's parse. The subcommand is returned so that
// the caller can add options of its own, as `remove` does with --yes.
CLI::App* add_account_subcommand(CLI::App& account, const char* name, const char* help,
                                 AccountCommand::Accio accio, AccountCommand& command,
                                 std::optional<AccountCommand::Accio>& chosen, bool with_name,
                                 bool with_iterations) {
    auto* sub = account.add_subcommand(name, help);
    if (with_name) sub->add_option("NAME", command.nom, "Nom del compte")->required();
    add_db_option(*sub, command.db_path);
    if (with_iterations) add_iterations_option(*sub, command.pbkdf2_iterations);
    // `accio` is captured by value because it is a parameter, gone by the time the callback runs;
    // `chosen` refers to the caller's variable, which is still alive during the parse.
    sub->callback([&chosen, accio] { chosen = accio; });
    return sub;
}

}  // namespace

// Splits at the last colon, so that the colons inside an IPv6 host stay with the host:
// "[::1]:8000" gives "[::1]" and "8000", and the host is stored as "::1". `host` and `port` are
// written only on success, so a refused text leaves the caller's defaults alone.
bool parse_listen_address(const std::string& text, std::string& host, int& port) {
    auto colon = text.rfind(':');
    // A colon in first place means an empty host, as in ":8000". Refusing it also guarantees that
    // front() below has a character to read.
    if (colon == std::string::npos || colon == 0) return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        // Three characters are the least that leave something between the brackets, so "[]:80" is
        // refused.
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false;  // an IPv6 host needs its brackets
    }
    std::string_view digits = std::string_view(text).substr(colon + 1);
    int value = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character that is not part of a number, so "80x" parses as 80
    // and is caught by comparing `end`. It accepts a minus sign, hence the lower bound, and
    // "70000" fits an int but not a port. Port 0 passes, as it asks for a free port.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 0 ||
        value > 65535)
        return false;
    host = std::move(h);
    port = value;
    return true;
}

// Declares the whole grammar, parses once, then builds the command from whichever of
// `store_chosen` and `accio` the callbacks set. The locals bound to options are declared in this
// function because CLI11 writes to them through references during app.parse.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) {
    CLI::App app("Servidor de partides guardades de Rovak", "rovak-server");
    // Zero subcommands are allowed so that the bare program can serve; two are refused, so the
    // choices tested after the parse cannot conflict.
    app.require_subcommand(0, 1);
    app.set_version_flag("-V,--version", std::string("rovak-server ") + rovak_version);
    ServeArgs serve_args;
    add_serve_options(app, serve_args);
    // Has no callback: serving is what remains when neither an account nor a store action was
    // chosen, which covers the bare program too.
    auto* serve = app.add_subcommand("serve", "Serveix l'API (l'acció per defecte)");
    add_serve_options(*serve, serve_args);

    AccountCommand account_command;
    // Stays empty unless an account action's callback runs, which is how the code after the parse
    // tells an account command from serving.
    std::optional<AccountCommand::Accio> accio;
    auto* account =
        app.add_subcommand("account", "Gestiona els comptes; la contrasenya es llegeix de l'entrada");
    // Makes "account" alone a usage error. Without this it would leave `accio` empty and fall
    // through to starting the server.
    account->require_subcommand(1);
    add_account_subcommand(*account, "add", "Crea un compte", AccountCommand::Accio::Add, account_command,
                           accio, true, true);
    auto* remove = add_account_subcommand(
        *account, "remove",
        "Elimina un compte i totes les seves dades; en un terminal, ho demana confirmar escrivint-ne el nom",
        AccountCommand::Accio::Remove, account_command, accio, true, false);
    remove->add_flag("-y,--yes", account_command.confirmat,
                     "No ho demana: necessari quan l'entrada no és un terminal (scripts)");
    add_account_subcommand(*account, "list", "Llista els comptes", AccountCommand::Accio::List,
                           account_command, accio, false, false);
    // Like `add`, this takes the iterations option, as both set a password; the other actions do
    // not offer it.
    add_account_subcommand(*account, "passwd", "Canvia la contrasenya d'un compte",
                           AccountCommand::Accio::Passwd, account_command, accio, true, true);
    add_account_subcommand(*account, "disable",
                           "Desactiva un compte: conserva les dades però refusa els inicis de sessió",
                           AccountCommand::Accio::Disable, account_command, accio, true, false);
    add_account_subcommand(*account, "enable", "Torna a activar un compte desactivat",
                           AccountCommand::Accio::Enable, account_command, accio, true, false);
    add_account_subcommand(*account, "throttle-reset",
                           "Oblida els inicis de sessió fallits d'un compte (PostgreSQL): el deixa entrar "
                           "sense esperar",
                           AccountCommand::Accio::ThrottleReset, account_command, accio, true, false);
    std::string quota;
    auto* quota_sub = account->add_subcommand(
        "quota",
        "Fixa l'espai d'un compte: bytes o amb K, M, G o T; 0, sense límit; \"defecte\", el de --quota");
    // Positional arguments are filled in the order they are added, so NAME must come before SIZE:
    // "account quota anna 2G" sets `nom` to "anna" and `quota` to "2G".
    quota_sub->add_option("NAME", account_command.nom, "Nom del compte")->required();
    quota_sub->add_option("SIZE", quota, "Mida màxima de les partides del compte")->required();
    add_db_option(*quota_sub, account_command.db_path);
    quota_sub->callback([&accio] { accio = AccountCommand::Accio::Quota; });

    StoreCommand store_command;
    // The action inside StoreCommand has no "none chosen" state, so this flag records whether
    // either store subcommand ran.
    bool store_chosen = false;
    auto* backup = app.add_subcommand(
        "backup",
        "Copia una base de dades SQLite a OUT mentre els servidors hi treballen (amb PostgreSQL, pg_dump)");
    backup->add_option("OUT", store_command.desti, "Fitxer de la còpia")->required();
    add_db_option(*backup, store_command.db_path);
    backup->callback([&] {
        store_command.accio = StoreCommand::Accio::Backup;
        store_chosen = true;
    });
    auto* restored = app.add_subcommand(
        "restored",
        "Dona una identitat nova a una base de dades restaurada d'una còpia, abans d'engegar-hi els "
        "servidors: els clients veuen que el servidor ha perdut canvis i no esborren res perquè hi falti");
    add_db_option(*restored, store_command.db_path);
    restored->callback([&] {
        store_command.accio = StoreCommand::Accio::Restored;
        store_chosen = true;
    });

    // These pointers borrow the characters of `args`, which the caller keeps alive throughout the
    // parse.
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    try {
        // Fills the bound variables and runs the callback of the chosen subcommand. Requests for
        // help or the version also leave through the exception, not just usage errors.
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or version to `out`, or the error to `err`, and returns the
        // matching status: 0 for help and version, not zero for an error.
        return ParsedCommandLine{std::nullopt, app.exit(e, out, err)};
    }

    if (store_chosen) return ParsedCommandLine{Command(store_command), 0};
    if (accio) {
        account_command.accio = *accio;
        // The word "defecte" skips the conversion, so `quota` in the command stays unset and the
        // account falls back to the server's --quota. That differs from "0", which is converted
        // and stored as an explicit "no limit".
        if (*accio == AccountCommand::Accio::Quota && quota != "defecte") {
            account_command.quota = parse_mida(quota);
            if (!account_command.quota) {
                err << "rovak-server: la quota és una mida en bytes (p. ex. 500M o 2G), 0 o \"defecte\", "
                       "no \""
                    << quota << "\"\n";
                return ParsedCommandLine{std::nullopt, 2};
            }
        }
        return ParsedCommandLine{Command(account_command), 0};
    }
    // Starts from the values CLI11 wrote directly; the steps below add the ones that had to wait
    // for conversion.
    ServeOptions options = serve_args.options;
    if (!parse_listen_address(serve_args.listen, options.host, options.port)) {
        err << "rovak-server: --listen espera HOST:PORT, no \"" << serve_args.listen << "\"\n";
        return ParsedCommandLine{std::nullopt, 2};
    }
    // The empty test comes first because an empty text is not a valid address: without it, leaving
    // out --metrics-listen would be reported as an error.
    if (!serve_args.metrics_listen.empty() &&
        !parse_listen_address(serve_args.metrics_listen, options.metrics_host, options.metrics_port)) {
        err << "rovak-server: --metrics-listen espera HOST:PORT, no \"" << serve_args.metrics_listen
            << "\"\n";
        return ParsedCommandLine{std::nullopt, 2};
    }
    // The flags say what to leave out and the options say what to do, so each is inverted: with no
    // flag given, all three features are on.
    options.zstd = !serve_args.no_zstd;
    options.subcarpetes = !serve_args.no_subfolders;
    options.web = !serve_args.no_web;
    if (!serve_args.quota.empty()) {
        auto quota = parse_mida(serve_args.quota);
        if (!quota) {
            err << "rovak-server: --quota espera una mida en bytes (p. ex. 500M o 2G), no \""
                << serve_args.quota << "\"\n";
            return ParsedCommandLine{std::nullopt, 2};
        }
        options.quota = *quota;
    }
    return ParsedCommandLine{Command(options), 0};
}

// Command has three alternatives, so once the first two are ruled out std::get cannot throw. A
// fourth alternative would need its own branch before the last line. `in` goes to the account
// commands alone, which read passwords and confirmations from it.
int run_command(const Command& command, std::istream& in, std::ostream& out, std::ostream& err) {
    if (const auto* options = std::get_if<ServeOptions>(&command)) return serve(*options);
    if (const auto* store = std::get_if<StoreCommand>(&command)) return run_store_command(*store, out, err);
    return run_account_command(std::get<AccountCommand>(command), in, out, err);
}

}  // namespace rovak::server
