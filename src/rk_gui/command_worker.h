#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rk_gui/channel.h"
#include "videojoc/sync_progress.h"

namespace rovak::gui {

struct RkGUI;

// What a command hands back: the change to the window's state, made on the
// main thread at the start of a frame.
using Aplicacio = std::function<void(RkGUI&)>;

// What a command does, which decides the thread it runs on and which buttons
// wait for it.
enum class CommandKind {
    // A full or single-game synchronisation (files and server).
    Sincronitzacio,
    // A change of the configuration file: add or remove a game, the server settings.
    Canvi,
    // The dashboard's list of enabled games, read from the configuration file.
    JocsHabilitats,
    // The server's connection test.
    ProvaConnexio,
    // The add-game screen's list of the server's games.
    JocsRemots,
    // A game deleted on the server.
    EliminarRemot,
    // The add-game screen's copy of the configured games, read from the configuration file.
    JocsConfigurats,
    // The dashboard's open conflicts, read from the game folders.
    Conflictes,
    // A game's former versions, from the local history and the server's.
    Historial,
    // The settings form's fields, read from the configuration file.
    Formulari,
    // Whether a configuration file that could not be used has changed since.
    ComprovarConfiguracio,
    // The add-game screen's folders found on this machine, read from the disk.
    Descobriment,
    // What waits for each game: a test-mode run of every game (folders and server).
    Pendents,
};
inline constexpr std::size_t COMMAND_KINDS = 13;

// What one running command is doing, as the dashboard shows it.
struct EstatFeina {
    CommandKind kind = CommandKind::Sincronitzacio;
    // "Sincronitzant Game1… 3/12".
    std::string linia;
    // The transfer under way: bytes moved and its size (0 when unknown or none).
    std::uint64_t bytes_fets = 0;
    std::uint64_t bytes_total = 0;
};

// Handed to a command while it runs: it tells the dashboard what the command
// is doing. As a synchronisation observer it turns the engine's reports into
// the line "Sincronitzant {joc}… {i}/{n}" and the transfer's bytes.
class CommandProgress : public SyncProgress {
public:
    virtual void linia(std::string text) = 0;
};

struct Command {
    CommandKind kind;
    // The line the dashboard shows while it runs; empty for work too short to
    // show, which also does not wake an idle window when it ends.
    std::string linia;
    std::function<Aplicacio(CommandProgress&)> feina;
};

// Runs the window's commands off the main thread, in the order they were
// posted per thread: one thread for the configuration file and the save
// folders, one for requests that only ask the server, so that a server that
// never answers holds up neither the game list nor a synchronisation. Results
// come back through a channel that the frame driver drains at the start of a
// frame. Posting, taking results and asking what is pending happen on the
// main thread only; the threads start with the first command.
class CommandWorker {
public:
    CommandWorker();
    ~CommandWorker();
    CommandWorker(const CommandWorker&) = delete;
    CommandWorker& operator=(const CommandWorker&) = delete;

    // Called from a worker thread whenever a shown command has a result, so
    // that a window waiting for events draws the frame that applies it. Set
    // before the first post.
    void set_wake(std::function<void()> wake);
    // When the worker goes away, a command still running is left to finish on
    // its own instead of being waited for (the window is closing and nothing
    // of it that writes is running).
    void set_detach_on_destroy(bool detach) { m_detach_on_destroy = detach; }

    void post(Command command);

    // The oldest result, without waiting.
    std::optional<Aplicacio> try_take();
    // The oldest result, waiting for one until `deadline`.
    std::optional<Aplicacio> take_until(std::chrono::steady_clock::time_point deadline);

    // Commands of this kind posted whose result has not been taken yet.
    int pending(CommandKind kind) const { return m_pending[static_cast<std::size_t>(kind)]; }
    bool idle() const;
    // Whether a command the user sees is queued or running.
    bool shows_work() const { return m_shown_pending > 0; }

    // What the running commands are doing now, the file thread's first.
    std::vector<EstatFeina> estat() const;

private:
    struct Lane;
    struct Result {
        CommandKind kind;
        bool shown;
        Aplicacio aplicacio;
    };
    Lane& lane_for(CommandKind kind);
    std::optional<Aplicacio> account(std::optional<Result> result);

    std::shared_ptr<Lane> m_fitxers;
    std::shared_ptr<Lane> m_servidor;
    std::optional<Sender<Result>> m_result_sender;
    std::optional<Receiver<Result>> m_results;
    struct Wake;
    std::shared_ptr<Wake> m_wake;
    std::array<int, COMMAND_KINDS> m_pending{};
    int m_shown_pending = 0;
    bool m_detach_on_destroy = false;
};

// Applies every result waiting, oldest first. True when there was one.
bool apply_command_results(RkGUI& app);

// Waits until every command posted so far, and every command their results
// posted in turn, has run and been applied; false when `limit` ran out first.
// For callers without frames: tests, and a benchmark.
bool settle_commands(RkGUI& app, std::chrono::milliseconds limit);

}  // namespace rovak::gui
