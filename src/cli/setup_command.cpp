/*
 * Asks for a server password, has the server set up with it and reports the result as an exit
 * code. The password is read first, so a run without one ends before the configuration is touched.
 * The prompt, progress lines and errors go to `err`, which leaves `out` with just the final
 * success sentence.
 */
#include "cli/setup_command.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "base/text.h"
#include "rovak/rovak.h"

namespace rovak::cli {
namespace {

// The command's own sentences, together for translation.
namespace text {

std::string demanar_contrasenya(const std::string& usuari, const std::string& url) {
    return fill(tr("Contrasenya de {} a {}: "), {usuari, url});
}

std::string sense_contrasenya() {
    return tr("No s'ha donat cap contrasenya: no s'ha canviat res.");
}

std::string configurat(const std::string& url, const std::string& usuari, std::size_t jocs,
                       const std::string& config_path) {
    // Both forms must keep the same four placeholders in the same order, since the values are
    // filled in by position: with `jocs` = 3 the third one gives "3 videojocs".
    return fill(
        tr_n("Servidor configurat: {} amb l'usuari {} ({} videojoc al servidor). Desat a {}. Afegiu-hi "
             "els jocs amb rovak -a <carpeta> i sincronitzeu amb rovak -s.",
             "Servidor configurat: {} amb l'usuari {} ({} videojocs al servidor). Desat a {}. Afegiu-hi "
             "els jocs amb rovak -a <carpeta> i sincronitzeu amb rovak -s.",
             jocs),
        {url, usuari, std::to_string(jocs), config_path});
}

}  // namespace text

// A line of standard input without its line end; nothing at the end of the input.
std::optional<std::string> llegir_linia() {
    std::string line;
    // Fails only when the input ends before any character: an empty line comes back as an empty
    // string, and a last line without a newline still counts.
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The password typed at the terminal, not shown while typed.
std::optional<std::string> llegir_contrasenya(const std::string& usuari, const std::string& url,
                                              std::ostream& err) {
    if (::isatty(STDIN_FILENO) != 1) return llegir_linia();
    err << text::demanar_contrasenya(usuari, url) << std::flush;
    termios abans{};
    const bool amb_terminal = ::tcgetattr(STDIN_FILENO, &abans) == 0;
    // Without settings read from the terminal there is nothing valid to put back, so the echo is
    // left alone both here and after reading.
    if (amb_terminal) {
        termios sense_eco = abans;
        // Only the echo goes; line editing such as backspace keeps working.
        sense_eco.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &sense_eco);
    }
    std::optional<std::string> contrasenya = llegir_linia();
    if (amb_terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &abans);
    // The Enter typed was not echoed either.
    err << "\n" << std::flush;
    return contrasenya;
}

}  // namespace

int run_setup(const std::string& url, const std::string& usuari, const std::optional<std::string>& ca_file,
              std::ostream& out, std::ostream& err) {
    std::optional<std::string> contrasenya = llegir_contrasenya(usuari, url, err);
    if (!contrasenya) {
        err << text::sense_contrasenya() << "\n";
        return 1;
    }
    ServerConfig server{url, usuari, std::move(*contrasenya)};
    // Later runs start from other folders: the file is kept by its absolute path.
    if (ca_file) server.ca_file = carpeta_absoluta(*ca_file);
    // The lambda holds `err` by reference, so `registre` must not outlive this call.
    const Registre registre{{}, [&err](std::string_view line) { err << line << '\n' << std::flush; }};
    auto config_path = Rovak::get_config_path();
    if (!config_path) {
        err << config_path.error().text_complet() << "\n";
        return 1;
    }
    // `server`, password included, is given up here; the closing message uses `url` and `usuari`
    // instead.
    auto jocs = Rovak::configurar_servidor(*config_path, std::move(server), registre);
    if (!jocs) {
        err << jocs.error().text_complet() << "\n";
        return 1;
    }
    out << text::configurat(url, usuari, jocs->size(), *config_path) << "\n";
    return 0;
}

}  // namespace rovak::cli
