#include "cli/cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>

#include "base/text.h"
#include "base/utf8.h"
#include "base/version.h"
#include "cli/complete_command.h"
#include "cli/conflicts_command.h"
#include "cli/discover_command.h"
#include "cli/jocs_habilitats.h"
#include "cli/json_output.h"
#include "cli/setup_command.h"
#include "cli/window_program.h"
#include "cli/wrap.h"
#include "rovak/rovak.h"
#include "videojoc/sync_progress.h"

namespace rovak::cli {
namespace {

struct Arguments {
    bool list = false;
    bool gui = false;
    std::optional<std::string> add;
    std::optional<std::string> name;
    bool recursive = false;
    std::optional<std::string> remove;
    bool sync_all = false;
    bool rehash = false;
    bool sync_all_test = false;
    std::vector<std::string> allow_deletes;
    std::optional<std::string> wrap;
    std::vector<std::string> command;  // what follows "--" with --wrap
    std::optional<unsigned> wrap_wait;
    bool conflicts = false;
    std::vector<std::string> resolve;
    std::optional<std::string> history;
    std::vector<std::string> restore;
    std::vector<std::string> setup;
    std::optional<std::string> ca_file;
    bool discover = false;
    bool json = false;
    std::vector<std::string> complete;
};

// Names and folders end up in the configuration file and in the server's
// addresses, which hold text only: bytes that are not UTF-8 are refused here,
// before anything is created or changed.
const CLI::Validator UTF8_TEXT(
    [](const std::string& value) { return utf8_valid(value) ? std::string() : tr("no és text UTF-8 vàlid"); },
    "");

const CLI::Validator NON_EMPTY(
    [](const std::string& value) { return value.empty() ? tr("no pot ser buit") : std::string(); }, "");

// The parser's own words, which it writes in English; they pass through the
// catalogues like the rest, keyed by that English text.
void translate_parser(CLI::App& app) {
    auto formatter = std::make_shared<CLI::Formatter>();
    for (const char* label : {tr_noop("Usage"), tr_noop("OPTIONS"), tr_noop("REQUIRED"), tr_noop("Needs"),
                              tr_noop("Excludes"), tr_noop("Positionals")})
        formatter->label(label, tr(label));
    app.formatter(formatter);
    app.option_defaults()->group(tr("Options"));
    app.set_help_flag("-h,--help", tr("Print this help message and exit"));
}

// The parser's error messages it can give for these options, each with the
// parts that vary as "{}".
constexpr const char* PARSER_ERRORS[] = {
    tr_noop("The following argument was not expected: {}"),
    tr_noop("The following arguments were not expected: {}"),
    tr_noop("{}: {} required {} missing"),
    tr_noop("{}: Value {} not in range {} to {}"),
    tr_noop("{}: At least {} required but received {}"),
    tr_noop("{}: At Most {} required but received {}"),
    tr_noop("{}: too many inputs for a flag"),
    tr_noop("Expected exactly {} arguments to {}, got {}"),
    tr_noop("Expected at least {} arguments to {}, got {}"),
    tr_noop("Could not convert: {} = {}"),
    tr_noop("{} requires {}"),
    tr_noop("{} excludes {}"),
};

std::string parser_error_text(const std::string& message) {
    for (const char* pattern : PARSER_ERRORS) {
        std::string expression;
        for (const char* c = pattern; *c != '\0'; ++c) {
            if (c[0] == '{' && c[1] == '}') {
                expression += "(.*?)";
                ++c;
            } else {
                if (std::strchr(".^$|()[]{}*+?\\", *c) != nullptr) expression += '\\';
                expression += *c;
            }
        }
        std::smatch parts;
        if (!std::regex_match(message, parts, std::regex(expression))) continue;
        return fill(tr(pattern), std::vector<std::string>(parts.begin() + 1, parts.end()));
    }
    return message;
}

void declare(CLI::App& app, Arguments& args) {
    translate_parser(app);
    app.set_version_flag("-V,--version", std::string("Rovak ") + rovak_version,
                         tr("Display program version information and exit"));
    app.footer(tr("Autor: Tolvi"));
    app.add_flag("-l,--list", args.list, tr("Mostra tots els videojocs habilitats per sincornitzar-se"));
    app.add_flag("-g,--gui", args.gui, tr("Inicia l'aplicacio amb interfície gràfica"));
    CLI::Option* add = app.add_option_function<std::string>(
                              "-a,--add", [&args](const std::string& value) { args.add = value; },
                              tr("Afegeix un videojoc amb la ruta donada"))
                           ->type_name(tr("<videojoc_path>"))
                           ->check(UTF8_TEXT);
    app.add_option_function<std::string>(
           "-r,--remove", [&args](const std::string& value) { args.remove = value; },
           tr("Elimina un videojoc pel seu ID"))
        ->type_name("<videojoc_id>")
        ->check(UTF8_TEXT);
    app.add_flag("-s,--sync_all", args.sync_all, tr("Sincronitza tots els videojocs habilitats"));
    app.add_flag("-t,--sync_all_test", args.sync_all_test,
                 tr("Sincronitza tots els videojocs habilitats (test mode)"));
    app.add_flag("--rehash", args.rehash,
                 tr("Amb -s o -t: torna a llegir totes les partides en lloc de fiar-se de la mida i les "
                    "dates que tenien quan es van llegir"));
    app.add_option("--allow-deletes", args.allow_deletes,
                   tr("Amb -s: confirma que les partides que falten a la carpeta d'aquest videojoc s'han "
                      "esborrat de debò (la sincronització no les elimina si falten totes o si la carpeta "
                      "és en un altre disc)"))
        ->type_name("<videojoc_id>");
    app.add_option_function<std::string>(
           "--name", [&args](const std::string& value) { args.name = value; },
           tr("Amb -a, el nom del videojoc (per defecte, el nom de la carpeta)"))
        ->type_name(tr("<nom>"))
        ->check(UTF8_TEXT)
        ->check(NON_EMPTY)
        ->needs(add);
    app.add_flag(
           "--recursive", args.recursive,
           tr("Amb -a, sincronitza també els fitxers de les subcarpetes de la carpeta (cada partida es "
              "diu pel seu camí dins la carpeta); un joc ja habilitat amb la mateixa carpeta i el mateix "
              "nom passa a incloure-les"))
        ->needs(add);
    CLI::Option* wrap_option =
        app.add_option_function<std::string>(
               "--wrap", [&args](const std::string& value) { args.wrap = value; },
               tr("Sincronitza el videojoc, executa l'ordre que segueix -- i el torna a sincronitzar quan "
                  "acaba"))
            ->type_name(tr("<videojoc_id> -- <ordre> [arguments...]"));
    app.add_option_function<unsigned>(
           "--wrap-wait", [&args](unsigned value) { args.wrap_wait = value; },
           tr("Amb --wrap, quants segons com a màxim espera el joc la primera sincronització (per "
              "defecte, 5); si no ha acabat, s'atura i el joc s'inicia"))
        ->type_name(tr("<segons>"))
        ->check(CLI::Range(0u, 3600u))
        ->needs(wrap_option);
    app.add_flag("--conflicts", args.conflicts,
                 tr("Mostra les partides amb conflictes oberts i les seves còpies"));
    app.add_option("--resolve", args.resolve, tr("Resol el conflicte d'una partida"))
        ->expected(3)
        ->type_name(tr("<videojoc_id> <partida> keep-local|keep-server|keep-both"));
    app.add_option("--history", args.history,
                   tr("Mostra les versions anteriors de les partides d'un videojoc, locals i al servidor"))
        ->type_name(tr("<videojoc_id>"));
    app.add_option("--restore", args.restore,
                   tr("Restaura una versió anterior d'una partida (sense versió, la més nova diferent de "
                      "l'actual)"))
        ->type_name(tr("<videojoc_id> <partida> [<versio>]"))
        ->expected(2, 3);
    CLI::Option* setup = app.add_option("--setup", args.setup,
                                        tr("Configura el servidor d'aquesta màquina: demana la "
                                           "contrasenya, comprova que el servidor l'accepti i només "
                                           "llavors la desa"))
                             ->type_name(tr("<url> <usuari>"))
                             ->expected(2);
    app.add_option_function<std::string>(
           "--ca-file", [&args](const std::string& value) { args.ca_file = value; },
           tr("Amb --setup, el fitxer PEM de l'autoritat que signa el certificat del servidor (si no és "
              "d'una autoritat reconeguda pel sistema)"))
        ->type_name(tr("<fitxer>"))
        ->check(UTF8_TEXT)
        ->needs(setup);
    app.add_flag("--discover", args.discover,
                 tr("Busca en aquest ordinador les carpetes on els jocs desen les partides (Steam i "
                    "Proton, Lutris, Heroic, emuladors, jocs natius) i les mostra; no n'habilita cap"));
    app.add_flag(
        "--json", args.json,
        tr("Amb -l, -s, -t, --conflicts, --history o --discover: escriu el resultat com un document JSON a "
           "la sortida estàndard (la resta de línies, a la d'error)"));
    // For the shells' completion scripts, not for people: out of the help, in the manual page.
    app.add_option("--complete", args.complete, "games | saves <videojoc_id>")->expected(1, 2)->group("");
}

int run_history(Rovak& rovak, const std::string& videojoc, bool json, std::ostream& out, std::ostream& err) {
    std::string avis;
    auto versions = rovak.versions_joc(videojoc, &avis);
    if (!versions) {
        err << versions.error().text_complet() << "\n";
        if (json) out << json_error("history", versions.error());
        return 1;
    }
    if (!avis.empty()) err << avis << "\n";
    if (json) {
        out << json_history(videojoc, *versions, avis);
        return 0;
    }
    if (versions->empty()) {
        out << fill(tr("No hi ha cap versió anterior desada de {}."), {videojoc}) << "\n";
        return 0;
    }
    out << format_versions(*versions);
    return 0;
}

int run_restore(Rovak& rovak, const std::vector<std::string>& values, std::ostream& out, std::ostream& err) {
    std::optional<std::string> versio;
    if (values.size() == 3) versio = values[2];
    auto fet = rovak.restaurar(values[0], values[1], versio);
    if (!fet) {
        err << fet.error().text_complet() << "\n";
        return 1;
    }
    if (fet->refus) {
        err << *fet->refus << "\n";
        return 1;
    }
    out << fill(tr("'{}' restaurada correctament ({}, {}, {})"),
                {values[1], fet->versio->id(), data_i_hora(fet->versio->temps_s), text_on(fet->versio->on)})
        << "\n";
    return 0;
}

// The HTTP client's lines, on the command line's own streams as they happen.
Registre registre_a(std::ostream& out, std::ostream& err) {
    return {[&out](std::string_view line) { out << line << '\n'
                                                << std::flush; },
            [&err](std::string_view line) { err << line << '\n'
                                                << std::flush; }};
}

// One line on a terminal's standard error that tells where a synchronisation
// is: the game, the save and the bytes of a large transfer. It is redrawn in
// place and erased when the run ends; standard output never sees it. The
// cursor is left at the start of the line, so that the request lines on
// standard output, when they share the terminal, write over it.
class TerminalProgress : public SyncProgress {
public:
    ~TerminalProgress() override { draw(""); }

    void joc(const std::string& nom) override {
        m_joc = nom;
        m_partida.clear();
        draw(m_joc + "…");
    }
    void partida(const std::string& nom, std::size_t index, std::size_t total) override {
        m_partida = nom + " (" + std::to_string(index) + "/" + std::to_string(total) + ")";
        draw(m_joc + ": " + m_partida);
    }
    void bytes(std::uint64_t fets, std::uint64_t total) override {
        // Small transfers pass too quickly to read; large ones are redrawn a few times a second.
        constexpr std::uint64_t LARGE = 1024 * 1024;
        const auto now = std::chrono::steady_clock::now();
        if (total < LARGE) return;
        m_ritme.mostra(fets, total, now);
        if (fets != total && now - m_last < std::chrono::milliseconds(200)) return;
        m_last = now;
        const std::string ritme = m_ritme.text(now);
        draw(m_joc + ": " + m_partida + " " + text_bytes_fets(fets, total) +
             (ritme.empty() ? "" : " · " + ritme));
    }

private:
    static void draw(const std::string& text) {
        const std::string line = "\r\033[K" + text + "\r";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

    std::string m_joc;
    std::string m_partida;
    std::chrono::steady_clock::time_point m_last{};
    RitmeTransferencia m_ritme;
};

// What a run with a save in conflict adds on standard error.
constexpr const char* TEXT_CONFLICTES = tr_noop(
    "Hi ha partides en conflicte: es conserven les dues versions. Vegeu-les amb rovak --conflicts i "
    "trieu-ne una amb rovak --resolve <videojoc> <partida> keep-local|keep-server|keep-both.");

bool amb_conflicte(const Rovak::Sincronitzacio& fet) {
    for (const Rovak::JocSincronitzat& joc : fet.jocs) {
        for (const ResultatPartida& partida : joc.resultat.partides) {
            if (partida.accio == Accio::Conflicte && partida.desenllac == Desenllac::Fet) return true;
        }
    }
    return false;
}

int run_sync(Rovak& rovak, bool test, bool json, std::ostream& out, std::ostream& err) {
    // With --json, standard output holds the document alone.
    std::ostream& linies = json ? err : out;
    linies << (test ? tr("Sincronitzant tots els videojocs (test mode)...")
                    : tr("Sincronitzant tots els videojocs..."))
           << "\n";
    // Shown at once, even when the run first waits for another one to finish.
    linies.flush();
    std::optional<TerminalProgress> progress;
    if (&err == &std::cerr && ::isatty(STDERR_FILENO) == 1) progress.emplace();
    rovak.set_progress(progress ? &*progress : nullptr);
    auto fet = rovak.sincronitzar(std::nullopt, test);
    rovak.set_progress(nullptr);
    // The line is gone before anything else is written.
    progress.reset();
    for (const std::string& avis : rovak.avisos) err << avis << "\n";
    const Error* error = !fet ? &fet.error() : fet->save_error ? &*fet->save_error : nullptr;
    if (error != nullptr) err << error->text_complet() << "\n";
    if (json) out << json_sync(test, fet, rovak.avisos);
    if (error != nullptr) return 1;
    const std::string& report = fet->report;
    if (!json) out << report << "\n";
    // The report's conflict lines name the saves; what to do with them is said here.
    if (amb_conflicte(*fet)) err << tr(TEXT_CONFLICTES) << "\n";
    return 0;
}

// Prints the user-facing refusal of -a/-r, or fails the program on a system error.
int report_outcome(const Result<UserOutcome>& outcome, std::ostream& out, std::ostream& err) {
    if (!outcome) {
        err << outcome.error().text_complet() << "\n";
        return 1;
    }
    if (*outcome) out << **outcome << "\n";
    return 0;
}

// Adds the game; when its name already belongs to another folder, says so on
// standard error: the entry is still added, since one game installed in two
// places may share its saves on purpose.
int add_game(Rovak& rovak, const std::string& path, const std::optional<std::string>& name, bool recursive,
             std::ostream& out, std::ostream& err) {
    const std::string nom = name ? *name : last_path_component(path);
    const std::optional<std::string> altra =
        altra_carpeta_amb_el_nom(rovak.config.videojocs_habilitats.list, nom, path);
    auto outcome = rovak.afegir_joc(path, name, recursive);
    if (outcome && !*outcome && altra) {
        err << avis_nom_compartit(nom, *altra) << " "
            << fill(tr("Per triar-ne un altre: rovak -a \"{}\" --name <nom>"), {path}) << "\n";
    }
    if (outcome && !*outcome) {
        if (auto relativa = avis_carpeta_relativa(path)) err << *relativa << "\n";
        if (const auto subcarpetes = subcarpetes_amb_fitxers(path); !subcarpetes.empty() && !recursive)
            err << avis_subcarpetes_en_afegir(path, subcarpetes) << "\n";
    }
    return report_outcome(outcome, out, err);
}

// The actions a command line can ask for, in the order that picks the one that runs.
enum class Accio {
    Gui,
    Wrap,
    Setup,
    List,
    Add,
    Remove,
    SyncAll,
    SyncAllTest,
    Conflicts,
    Resolve,
    History,
    Restore,
    Discover
};

struct AccioDonada {
    Accio accio;
    const char* opcio;
};

// The actions given, in that order: the first one runs, the others are ignored.
std::vector<AccioDonada> accions_donades(const Arguments& args) {
    const std::pair<AccioDonada, bool> totes[] = {
        {{Accio::Gui, "--gui"}, args.gui},
        {{Accio::Wrap, "--wrap"}, args.wrap.has_value()},
        {{Accio::Setup, "--setup"}, !args.setup.empty()},
        {{Accio::List, "--list"}, args.list},
        {{Accio::Add, "--add"}, args.add.has_value()},
        {{Accio::Remove, "--remove"}, args.remove.has_value()},
        {{Accio::SyncAll, "--sync_all"}, args.sync_all},
        {{Accio::SyncAllTest, "--sync_all_test"}, args.sync_all_test},
        {{Accio::Conflicts, "--conflicts"}, args.conflicts},
        {{Accio::Resolve, "--resolve"}, !args.resolve.empty()},
        {{Accio::History, "--history"}, args.history.has_value()},
        {{Accio::Restore, "--restore"}, !args.restore.empty()},
        {{Accio::Discover, "--discover"}, args.discover},
    };
    std::vector<AccioDonada> donades;
    for (const auto& [accio, donada] : totes) {
        if (donada) donades.push_back(accio);
    }
    return donades;
}

// Only one action runs: a second one given with it would otherwise pass unseen
// (`-t -s` would synchronise for real).
void avisar_ignorades(const std::vector<AccioDonada>& donades, std::ostream& err) {
    if (donades.size() < 2) return;
    std::string ignorades;
    for (std::size_t i = 1; i < donades.size(); ++i) {
        // TRANSLATORS: joins the last two of a list of options ("-s, -l and -r").
        if (i > 1) ignorades += i + 1 == donades.size() ? tr(" i ") : ", ";
        ignorades += donades[i].opcio;
    }
    err << fill(tr_n("Només es fa una acció per execució: es fa {} i s'ignora {}.",
                     "Només es fa una acció per execució: es fa {} i s'ignoren {}.", donades.size() - 1),
                {donades.front().opcio, ignorades})
        << "\n";
    err.flush();
}

// --json takes the place of a report: the other actions have none.
std::optional<std::string> error_json(const Arguments& args, const std::vector<AccioDonada>& donades) {
    if (!args.json) return std::nullopt;
    if (!donades.empty()) {
        switch (donades.front().accio) {
            case Accio::List:
            case Accio::SyncAll:
            case Accio::SyncAllTest:
            case Accio::Conflicts:
            case Accio::History:
            case Accio::Discover:
                return std::nullopt;
            default:
                break;
        }
    }
    return tr(
        "--json només té efecte amb -l (--list), -s (--sync_all), -t (--sync_all_test), --conflicts, "
        "--history o --discover: no s'ha fet res.");
}

// --allow-deletes confirms deletions for a synchronisation of all games: with
// any other action it would do nothing, and a name that is not enabled would
// leave the intended game's deletions held back.
std::optional<std::string> error_allow_deletes(const Arguments& args,
                                               const std::vector<AccioDonada>& donades) {
    if (args.allow_deletes.empty()) return std::nullopt;
    if (donades.empty() ||
        (donades.front().accio != Accio::SyncAll && donades.front().accio != Accio::SyncAllTest))
        return tr(
            "--allow-deletes només té efecte quan es fa -s (--sync_all) o -t (--sync_all_test): no "
            "s'ha fet res.");
    return std::nullopt;
}

// --rehash only changes how a synchronisation reads the saves.
std::optional<std::string> error_rehash(const Arguments& args, const std::vector<AccioDonada>& donades) {
    if (!args.rehash) return std::nullopt;
    if (donades.empty() ||
        (donades.front().accio != Accio::SyncAll && donades.front().accio != Accio::SyncAllTest))
        return tr(
            "--rehash només té efecte quan es fa -s (--sync_all) o -t (--sync_all_test): no s'ha fet "
            "res.");
    return std::nullopt;
}

std::optional<std::string> error_jocs_no_habilitats(const Arguments& args, const RovakConfig& config) {
    for (const std::string& nom : args.allow_deletes) {
        if (!es_joc_habilitat(config, nom))
            return fill(tr("--allow-deletes: \"{}\" no és un joc habilitat; no s'ha sincronitzat res."),
                        {nom}) +
                   " " + frase_jocs_habilitats(config);
    }
    return std::nullopt;
}

// --history, --restore and --resolve of a game that is not enabled: refused before anything
// runs, with the same words as -r and the games that are enabled.
std::optional<std::string> joc_no_habilitat(const Arguments& args, Accio accio, const RovakConfig& config) {
    const std::string* nom = accio == Accio::History   ? &*args.history
                             : accio == Accio::Restore ? &args.restore[0]
                             : accio == Accio::Resolve ? &args.resolve[0]
                                                       : nullptr;
    if (nom == nullptr || es_joc_habilitat(config, *nom)) return std::nullopt;
    return text_no_habilitat(*nom) + "\n" + frase_jocs_habilitats(config);
}

// The window is a program of its own, which takes this process's place with
// the same arguments; this returns only when it could not.
int open_window(const std::vector<std::string>& argv, std::ostream& err) {
#ifdef ROVAK_HAS_GUI
    err << exec_window_program(argv).message << "\n";
#else
    (void)argv;
    err << tr("Aquesta versió de Rovak no té interfície gràfica.") << "\n";
#endif
    return 1;
}

int dispatch(const Arguments& args, const std::vector<std::string>& argv, std::ostream& out,
             std::ostream& err) {
    const std::vector<AccioDonada> donades = accions_donades(args);
    avisar_ignorades(donades, err);
    if (auto error = error_allow_deletes(args, donades)) {
        err << *error << "\n";
        return 2;
    }
    if (auto error = error_rehash(args, donades)) {
        err << *error << "\n";
        return 2;
    }
    if (auto error = error_json(args, donades)) {
        err << *error << "\n";
        return 2;
    }
    if (donades.empty()) return 0;
    const Accio accio = donades.front().accio;
    // The document's "action": the option's long name.
    const std::string_view nom_json = std::string_view(donades.front().opcio).substr(2);
    if (accio == Accio::Gui) return open_window(argv, err);
    // Before the client is built: the game starts even when the configuration is unusable.
    if (accio == Accio::Wrap) {
        WrapSettings settings;
        if (args.wrap_wait) settings.first_sync_wait = std::chrono::seconds(*args.wrap_wait);
        return wrap(*args.wrap, args.command, err, settings);
    }
    // Before the client is built: a failed setup leaves no configuration file behind.
    if (accio == Accio::Setup) return run_setup(args.setup[0], args.setup[1], args.ca_file, out, err);
    // Before the client is built: it only reads, and a missing configuration file stays missing.
    if (accio == Accio::Discover) return run_discover(args.json, out, err);
    // These make requests: the HTTP library loads while the configuration is read.
    std::optional<PreparacioPeticions> preparacio;
    if (accio == Accio::SyncAll || accio == Accio::SyncAllTest || accio == Accio::History ||
        accio == Accio::Restore || accio == Accio::Resolve)
        preparacio.emplace();
    auto rovak = Rovak::default_(std::nullopt, registre_a(args.json ? err : out, err));
    if (!rovak) {
        err << rovak.error().text_complet() << "\n";
        if (args.json) out << json_error(nom_json, rovak.error());
        return 1;
    }
    if (auto error = error_jocs_no_habilitats(args, rovak->config)) {
        err << *error << "\n";
        return 2;
    }
    if (auto joc = joc_no_habilitat(args, accio, rovak->config)) {
        err << *joc << "\n";
        if (args.json) out << json_error(nom_json, make_error(*joc));
        return 1;
    }
    switch (accio) {
        case Accio::Gui:
        case Accio::Wrap:
        case Accio::Setup:
        case Accio::Discover:
            break;
        case Accio::List:
            if (args.json) {
                out << json_list(rovak->config);
                return 0;
            }
            for (const VideojocConfig& joc : rovak->config.videojocs_habilitats.list)
                out << "* " << joc.nom << "\n    -> " << joc.path << "\n\n";
            return 0;
        case Accio::Add:
            return add_game(*rovak, *args.add, args.name, args.recursive, out, err);
        case Accio::Remove: {
            // The refusal's own text goes to standard output as it always has; the enabled games follow.
            const bool habilitat = es_joc_habilitat(rovak->config, *args.remove);
            const int status = report_outcome(rovak->eliminar_joc(*args.remove), out, err);
            if (!habilitat) err << frase_jocs_habilitats(rovak->config) << "\n";
            return status;
        }
        case Accio::SyncAll:
        case Accio::SyncAllTest:
            rovak->eliminacions_permeses.insert(args.allow_deletes.begin(), args.allow_deletes.end());
            rovak->rehash = args.rehash;
            return run_sync(*rovak, accio == Accio::SyncAllTest, args.json, out, err);
        case Accio::Conflicts:
            return run_conflicts(*rovak, args.json, out, err);
        case Accio::Resolve:
            return run_resolve(*rovak, args.resolve[0], args.resolve[1], args.resolve[2], out, err);
        case Accio::History:
            return run_history(*rovak, *args.history, args.json, out, err);
        case Accio::Restore:
            return run_restore(*rovak, args.restore, out, err);
    }
    return 0;
}

}  // namespace

int run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Grumelo", "Rovak"};
    Arguments args;
    declare(app, args);
    if (argv.size() <= 1) {
        err << app.help();
        return 2;
    }
    // Everything after "--" is the command that --wrap runs, taken as it stands.
    const auto separator = std::find(argv.begin() + 1, argv.end(), "--");
    std::vector<std::string> own(argv.begin() + 1, separator);
    if (separator != argv.end()) args.command.assign(separator + 1, argv.end());
    try {
        // CLI11 takes the arguments last first.
        std::vector<std::string> reversed(own.rbegin(), own.rend());
        app.parse(reversed);
        if (args.wrap && args.command.empty())
            throw CLI::ValidationError("--wrap", tr("cal l'ordre del joc després de --"));
        if (!args.wrap && !args.command.empty()) throw CLI::ExtrasError({args.command.front()});
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForVersion& version) {
        out << version.what() << "\n";
        return 0;
    } catch (const CLI::ParseError& error) {
        // The formatter is the one translate_parser() gave the app.
        const auto formatter = std::static_pointer_cast<CLI::Formatter>(app.get_formatter());
        err << parser_error_text(error.what()) << "\n" << formatter->make_usage(&app, app.get_name());
        return 2;
    }
    if (!args.complete.empty()) return run_complete(args.complete, out);
    return dispatch(args, argv, out, err);
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return run(args, std::cout, std::cerr);
}

}  // namespace rovak::cli
