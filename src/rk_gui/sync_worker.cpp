#include "rk_gui/sync_worker.h"

#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "rk_gui/actions.h"
#include "rk_gui/progress.h"
#include "rk_gui/rk_gui.h"
#include "rovak/save_folder_watcher.h"

namespace rovak::gui {

namespace {

// Watches the game folders while the period is not 0, with the worker's
// current configuration path; the watcher sends changed games back to the worker.
void follow_folders(std::optional<SaveFolderWatcher>& watcher,
                    std::optional<std::optional<std::string>>& watched_path,
                    const std::optional<Sender<SyncCommand>>& self,
                    const std::optional<std::string>& config_path, std::chrono::milliseconds quiet) {
    if (!self) {
        watcher.reset();
        watched_path.reset();
        return;
    }
    if (watcher && watched_path == config_path) return;
    watcher.reset();
    watched_path = config_path;
    watcher.emplace(config_path, quiet, registre_consola(), [sender = *self](const std::string& nom) mutable {
        sender.send(SyncCommand{SyncCommand::SyncJoc{nom}});
    });
}

}  // namespace

void run_sync_worker(Receiver<SyncCommand> commands, Sender<std::string> messages,
                     SyncWorkerSettings settings) {
    using Clock = std::chrono::steady_clock;
    const SyncRoutine sincronitzar = settings.sincronitzar
                                         ? std::move(settings.sincronitzar)
                                         : SyncRoutine([](std::optional<std::string> path) {
                                               return static_sincronitzar_tots(std::move(path));
                                           });
    const SyncJocRoutine sincronitzar_joc = settings.sincronitzar_joc
                                                ? std::move(settings.sincronitzar_joc)
                                                : SyncJocRoutine(feina::sincronitzar_joc_per_nom);

    print_line("Iniciant thread de sincronitzacio en segon pla... Fet!");
    std::uint64_t period_seconds = 0;
    std::optional<std::string> config_path;
    auto last_sync = Clock::now();
    // Declared after everything its callback uses, so it stops first.
    std::optional<SaveFolderWatcher> watcher;
    std::optional<std::optional<std::string>> watched_path;

    // Handles one command; true when it tells the worker to end.
    const auto handle = [&](SyncCommand& command) {
        bool stop = false;
        std::visit(
            [&](auto& value) {
                using Kind = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<Kind, SyncCommand::Stop>) {
                    stop = true;
                } else if constexpr (std::is_same_v<Kind, SyncCommand::SetPath>) {
                    config_path = std::move(value.path);
                    if (config_path) {
                        print_line("Path de sincronitzacio configurat a " + *config_path + ".");
                    } else {
                        print_line("Path de sincronitzacio eliminat.");
                    }
                } else if constexpr (std::is_same_v<Kind, SyncCommand::SetInterval>) {
                    // The clock keeps running: a new period counts from the last synchronisation.
                    period_seconds = value.seconds;
                    print_line("Interval de sincronitzacio periodica configurat a " +
                               std::to_string(period_seconds) + " segons.");
                } else {
                    std::string report = sincronitzar_joc(config_path, value.nom);
                    print_line("Sincronitzacio per canvis a " + value.nom + ":");
                    print_line(report);
                    messages.send(std::move(report));
                }
            },
            command.value);
        if (stop) {
            print_line("Thread de sincronitzacio en segon pla aturat.");
            return true;
        }
        // The watches follow the period and the path as they change.
        follow_folders(watcher, watched_path, period_seconds != 0 ? settings.self : std::nullopt, config_path,
                       settings.watch_quiet);
        return false;
    };

    while (true) {
        // Every waiting command is handled before the worker looks at the clock.
        while (auto command = commands.try_recv()) {
            if (handle(*command)) return;
        }

        if (period_seconds == 0) {
            print_line("TS: interval a 0, dormim una mica");
        } else {
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_sync);
            const auto elapsed_seconds = static_cast<std::uint64_t>(elapsed.count());
            print_line("TS: " + std::to_string(elapsed_seconds) + "/" + std::to_string(period_seconds));
            if (elapsed_seconds >= period_seconds) {
                std::string report = sincronitzar(config_path);
                print_line("Sincronitzacio periodica completada:");
                print_line(report);
                messages.send(std::move(report));
                last_sync = Clock::now();
            }
        }
        // Until the next look at the clock, a command is handled the moment it
        // arrives (a stop ends the worker at once); the clock itself is only
        // looked at once per tick, so the periodic lines keep their rhythm.
        const auto next_look = Clock::now() + settings.tick;
        while (auto command = commands.recv_until(next_look)) {
            if (handle(*command)) return;
        }
    }
}

void RkGUI::start_sync_thread() {
    print_line("Iniciant thread de sincronitzacio en segon pla...");
    sync_thread_iniciat = true;
    auto [command_sender, command_receiver] = make_channel<SyncCommand>();
    auto [message_sender, message_receiver] = make_channel<std::string>();
    sync_sender = std::move(command_sender);
    sync_receiver = std::move(message_receiver);
    try {
        SyncWorkerSettings settings;
        settings.self = *sync_sender;
        std::thread(run_sync_worker, std::move(command_receiver), std::move(message_sender),
                    std::move(settings))
            .detach();
    } catch (const std::system_error& e) {
        // Without its worker the window would silently stop synchronising; like
        // any other thread that cannot start, this ends the program.
        print_error_line(std::string("No es pot iniciar el thread de sincronitzacio: ") + e.what());
        std::exit(EXIT_FAILURE);
    }
}

void RkGUI::config_sync_thread() {
    while (!sync_sender) {
        if (sync_thread_iniciat || config_sincronitzar_cada_x_minuts == 0) return;
        start_sync_thread();
    }
    // A send to a worker that has already ended is dropped; nothing waits for it.
    if (config_sincronitzar_cada_x_minuts == 0) {
        sync_sender->send(SyncCommand{SyncCommand::Stop{}});
        sync_thread_iniciat = false;
        return;
    }
    sync_sender->send(SyncCommand{SyncCommand::SetPath{config_path}});
    // A period read from a damaged record could overflow; it saturates instead of wrapping to a short one.
    constexpr std::uint64_t max_minutes = std::numeric_limits<std::uint64_t>::max() / 60;
    const std::uint64_t seconds = config_sincronitzar_cada_x_minuts > max_minutes
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : config_sincronitzar_cada_x_minuts * 60;
    sync_sender->send(SyncCommand{SyncCommand::SetInterval{seconds}});
}

}  // namespace rovak::gui
