#include "cli/wrap.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ostream>
#include <streambuf>
#include <thread>

#include "base/fd_guard.h"
#include "base/quiet_folder.h"
#include "base/text.h"
#include "cli/forwarding_child.h"
#include "cli/jocs_habilitats.h"
#include "rovak/conflictes.h"
#include "rovak/notificacio.h"
#include "rovak/rovak.h"

namespace rovak::cli {
namespace {

void avisar(std::ostream& err, const std::string& resum, const std::string& cos) {
    err << "rovak: " << resum << "\n" << cos << "\n";
    err.flush();
    notificar(resum, cos);
}

// Says which saves of the game have backups beside them, so a conflict
// never waits unseen in the folder.
void anunciar_conflictes(const std::string& joc, const std::string& carpeta, std::ostream& err) {
    auto conflictes = conflictes_de_carpeta(joc, carpeta);
    if (!conflictes || conflictes->empty()) return;
    std::string cos;
    for (const Conflicte& conflicte : *conflictes) cos += "⚠ " + conflicte.partida + "\n";
    cos += tr("Resol-los amb: rovak --conflicts");
    avisar(err, fill(tr("Conflictes a {}"), {joc}), cos);
}

// What a failed synchronisation says, before and after play; "{}" is the game.
constexpr const char* FALLIDA_ABANS = tr_noop("No s'ha pogut sincronitzar {} abans de jugar");
constexpr const char* FALLIDA_DESPRES = tr_noop("No s'ha pogut sincronitzar {} després de jugar");

// One synchronisation of the game; false when it failed (said on `err` and
// on the desktop, with `fallida`). The request lines go to `err` with Rovak's other lines.
bool sincronitzar(const std::string& nom, const char* fallida, const WrapSettings& settings,
                  std::ostream& err) {
    const Registre registre{[&err](std::string_view line) { err << line << '\n'
                                                                << std::flush; },
                            [&err](std::string_view line) { err << line << '\n'
                                                                << std::flush; }};
    Videojoc joc;
    auto sync = Rovak::sync_joc_per_nom(settings.config_path, nom, joc, registre);
    if (!sync) {
        avisar(err, fill(tr(fallida), {nom}), sync.error().text_complet());
        return false;
    }
    err << sync->report;
    for (const std::string& avis : sync->avisos) err << avis << "\n";
    if (sync->save_error) err << sync->save_error->message << "\n";
    err.flush();
    anunciar_conflictes(nom, joc.path, err);
    return true;
}

// What the configuration says of the game before anything runs.
struct JocEmbolcallat {
    bool habilitat = true;
    // The folder the synchronisations will use: the first entry of that name whose folder exists.
    std::optional<std::string> carpeta;
    // For a game that is not enabled, what the user should know to fix the launch command.
    std::string frase_jocs;
};

// A configuration that cannot be read counts as naming the game: the
// synchronisations then fail and say why.
JocEmbolcallat consultar_joc(const std::string& nom, const WrapSettings& settings) {
    JocEmbolcallat joc;
    Result<std::string> path =
        settings.config_path ? Result<std::string>(*settings.config_path) : Rovak::get_config_path();
    if (!path) return joc;
    auto config = load_config(*path);
    if (!config) return joc;
    joc.habilitat = es_joc_habilitat(*config, nom);
    if (!joc.habilitat) joc.frase_jocs = frase_jocs_habilitats(*config);
    for (const VideojocConfig& entry : config->videojocs_habilitats.list) {
        struct stat st {};
        if (entry.nom == nom && ::stat(entry.path.c_str(), &st) == 0) {
            joc.carpeta = entry.path;
            break;
        }
    }
    return joc;
}

// The child's lines, written to a pipe as they come so that the parent can
// pass them on up to the moment the child is stopped.
class PipeBuf : public std::streambuf {
public:
    explicit PipeBuf(int fd) : m_fd(fd) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return write_all(&ch, 1) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override { return write_all(s, n) ? n : 0; }

private:
    bool write_all(const char* s, std::streamsize n) {
        while (n > 0) {
            const ssize_t written = ::write(m_fd, s, static_cast<std::size_t>(n));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            s += written;
            n -= written;
        }
        return true;
    }
    int m_fd;
};

enum class Primera { Feta, Fallida, Aturada };

// Passes the child's lines on to `err` until the child closes the pipe (it
// ended) or `deadline` comes; true when the pipe was closed.
bool transmetre_fins(int fd, std::chrono::steady_clock::time_point deadline, std::ostream& err) {
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entrada{fd, POLLIN, 0};
        const int ready =
            ::poll(&entrada, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) {
            if (left.count() <= 0) return false;
            continue;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
        err.write(buffer, got);
        err.flush();
    }
}

// The synchronisation before play, in a child process given `settings.first_sync_wait`
// to end. A child still running then is killed: the game must not wait longer, and no
// synchronisation may write in the folder the game is using. Killing it is safe at any
// point (every write lands whole or not at all, and the known saves are recorded only
// after the files they name are on disk), and its sync lock goes with it, so the
// synchronisation after play finds the lock free and finishes what this one left.
Primera primera_sincronitzacio(const std::string& joc, const WrapSettings& settings, std::ostream& err) {
    int fds[2];
    err.flush();
    std::fflush(nullptr);
    // Without a child the synchronisation runs here, as long as it takes.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return sincronitzar(joc, FALLIDA_ABANS, settings, err) ? Primera::Feta : Primera::Fallida;
    FdGuard lectura(fds[0]);
    FdGuard escriptura(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return sincronitzar(joc, FALLIDA_ABANS, settings, err) ? Primera::Feta : Primera::Fallida;
    }
    if (pid == 0) {
        PipeBuf buffer(escriptura.get());
        std::ostream linies(&buffer);
        const bool feta = sincronitzar(joc, FALLIDA_ABANS, settings, linies);
        // Nothing of the parent's (its streams, its destructors) runs twice.
        ::_exit(feta ? 0 : 1);
    }
    escriptura = FdGuard(-1);
    const bool acabada =
        transmetre_fins(lectura.get(), std::chrono::steady_clock::now() + settings.first_sync_wait, err);
    if (!acabada) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Primera::Fallida;
    }
    // What the child said before it ended is passed on whole.
    transmetre_fins(lectura.get(), std::chrono::steady_clock::time_point::max(), err);
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? Primera::Feta : Primera::Fallida;
    return acabada ? Primera::Fallida : Primera::Aturada;
}

std::string segons(std::chrono::milliseconds temps) {
    char text[32];
    if (temps.count() % 1000 == 0)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(temps.count() / 1000));
    else
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(temps.count()) / 1000.0);
    return text;
}

}  // namespace

int wrap(const std::string& joc, const std::vector<std::string>& command, std::ostream& err,
         const WrapSettings& settings) {
    const JocEmbolcallat embolcallat = consultar_joc(joc, settings);
    // A mistyped name in a launcher's options would otherwise mean saves that never synchronise.
    if (!embolcallat.habilitat) {
        avisar(err, fill(tr("{} no és un joc habilitat: les seves partides no se sincronitzen"), {joc}),
               embolcallat.frase_jocs + " " +
                   tr("Corregeix el nom a l'ordre: rovak --wrap <videojoc_id> -- <ordre>"));
        err << tr("rovak: el joc s'inicia igualment.") << "\n";
        err.flush();
        return run_forwarding_signals(command);
    }

    switch (primera_sincronitzacio(joc, settings, err)) {
        case Primera::Feta:
            break;
        case Primera::Aturada:
            avisar(
                err, fill(tr(FALLIDA_ABANS), {joc}),
                fill(tr("La sincronització no ha acabat en {} s i s'ha aturat; es farà quan acabis de jugar. "
                        "Per esperar-la més: --wrap-wait <segons>"),
                     {segons(settings.first_sync_wait)}));
            [[fallthrough]];
        case Primera::Fallida:
            err << tr("rovak: el joc s'inicia igualment.") << "\n";
            break;
    }
    err.flush();

    const int status = run_forwarding_signals(command);

    // A folder that cannot be watched gets a plain pause of the quiet time instead.
    if (!embolcallat.carpeta || !wait_until_quiet(*embolcallat.carpeta, settings.quiet, settings.longest))
        std::this_thread::sleep_for(settings.quiet);
    sincronitzar(joc, FALLIDA_DESPRES, settings, err);
    return status;
}

}  // namespace rovak::cli
