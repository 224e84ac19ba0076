#include "rk_gui/command_worker.h"

#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "rk_gui/rk_gui.h"

namespace rovak::gui {

// The window's wake-up call, which the threads may make while the main thread replaces it.
struct CommandWorker::Wake {
    std::mutex mutex;
    std::function<void()> call;

    void operator()() {
        std::lock_guard lock(mutex);
        if (call) call();
    }
};

struct CommandWorker::Lane {
    mutable std::mutex mutex;
    // The command running now, as the dashboard shows it.
    std::optional<EstatFeina> estat;
    std::optional<Sender<Command>> commands;
    std::thread thread;
};

namespace {

// Writes what the running command reports into its lane, under the lane's lock.
class LaneProgress : public CommandProgress {
public:
    LaneProgress(std::mutex& mutex, std::optional<EstatFeina>& estat) : m_mutex(mutex), m_estat(estat) {}

    void linia(std::string text) override {
        std::lock_guard lock(m_mutex);
        m_estat->linia = std::move(text);
        m_estat->bytes_fets = 0;
        m_estat->bytes_total = 0;
    }
    void joc(const std::string& nom) override {
        m_joc = nom;
        linia("Sincronitzant " + nom + "…");
    }
    void partida(const std::string& /*nom*/, std::size_t index, std::size_t total) override {
        linia("Sincronitzant " + m_joc + "… " + std::to_string(index) + "/" + std::to_string(total));
    }
    void bytes(std::uint64_t fets, std::uint64_t total) override {
        std::lock_guard lock(m_mutex);
        m_estat->bytes_fets = fets;
        m_estat->bytes_total = total;
    }

private:
    std::mutex& m_mutex;
    std::optional<EstatFeina>& m_estat;
    std::string m_joc;
};

}  // namespace

CommandWorker::CommandWorker() : m_wake(std::make_shared<Wake>()) {
    auto [sender, receiver] = make_channel<Result>();
    m_result_sender.emplace(std::move(sender));
    m_results.emplace(std::move(receiver));
}

CommandWorker::~CommandWorker() {
    // A thread left to finish must not wake a window that is gone.
    set_wake({});
    for (const auto& lane : {m_fitxers, m_servidor}) {
        if (!lane) continue;
        // A command without work ends the thread once the one running is done;
        // commands queued behind it are dropped with it.
        lane->commands->send(Command{CommandKind::Canvi, {}, {}});
        if (m_detach_on_destroy) {
            lane->thread.detach();
        } else {
            lane->thread.join();
        }
    }
}

void CommandWorker::set_wake(std::function<void()> wake) {
    std::lock_guard lock(m_wake->mutex);
    m_wake->call = std::move(wake);
}

CommandWorker::Lane& CommandWorker::lane_for(CommandKind kind) {
    // The history's listing only reads the local history besides asking the server.
    const bool servidor = kind == CommandKind::ProvaConnexio || kind == CommandKind::JocsRemots ||
                          kind == CommandKind::EliminarRemot || kind == CommandKind::Historial;
    std::shared_ptr<Lane>& lane = servidor ? m_servidor : m_fitxers;
    if (lane) return *lane;
    lane = std::make_shared<Lane>();
    auto [sender, receiver] = make_channel<Command>();
    lane->commands.emplace(std::move(sender));
    // The thread holds its own share of the lane, so a detached thread never
    // outlives what it writes to.
    lane->thread = std::thread([lane_state = lane, commands = std::move(receiver), results = *m_result_sender,
                                wake = m_wake]() mutable {
        while (true) {
            Command command = commands.recv();
            if (!command.feina) return;
            {
                std::lock_guard lock(lane_state->mutex);
                lane_state->estat = EstatFeina{command.kind, command.linia};
            }
            LaneProgress progress(lane_state->mutex, lane_state->estat);
            Aplicacio aplicacio;
            try {
                aplicacio = command.feina(progress);
            } catch (const std::exception& e) {
                // Only resource exhaustion gets here; the window reports it and goes on.
                aplicacio = [message = std::string(e.what())](RkGUI& app) { app.activitat = message; };
            }
            {
                std::lock_guard lock(lane_state->mutex);
                lane_state->estat.reset();
            }
            const bool shown = !command.linia.empty();
            results.send(Result{command.kind, shown, std::move(aplicacio)});
            if (shown) (*wake)();
        }
    });
    return *lane;
}

void CommandWorker::post(Command command) {
    ++m_pending[static_cast<std::size_t>(command.kind)];
    if (!command.linia.empty()) ++m_shown_pending;
    Lane& lane = lane_for(command.kind);
    lane.commands->send(std::move(command));
}

std::optional<Aplicacio> CommandWorker::account(std::optional<Result> result) {
    if (!result) return std::nullopt;
    --m_pending[static_cast<std::size_t>(result->kind)];
    if (result->shown) --m_shown_pending;
    // A command whose work gave no change still counts as done.
    if (!result->aplicacio) return Aplicacio([](RkGUI&) {});
    return std::move(result->aplicacio);
}

std::optional<Aplicacio> CommandWorker::try_take() {
    return account(m_results->try_recv());
}

std::optional<Aplicacio> CommandWorker::take_until(std::chrono::steady_clock::time_point deadline) {
    return account(m_results->recv_until(deadline));
}

bool CommandWorker::idle() const {
    for (const int n : m_pending)
        if (n != 0) return false;
    return true;
}

std::vector<EstatFeina> CommandWorker::estat() const {
    std::vector<EstatFeina> running;
    for (const auto& lane : {m_fitxers, m_servidor}) {
        if (!lane) continue;
        std::lock_guard lock(lane->mutex);
        if (lane->estat && !lane->estat->linia.empty()) running.push_back(*lane->estat);
    }
    return running;
}

bool apply_command_results(RkGUI& app) {
    if (!app.command_worker) return false;
    bool any = false;
    while (auto aplicacio = app.command_worker->try_take()) {
        (*aplicacio)(app);
        any = true;
    }
    return any;
}

bool settle_commands(RkGUI& app, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (app.command_worker && !app.command_worker->idle()) {
        auto aplicacio = app.command_worker->take_until(deadline);
        if (!aplicacio) return false;
        (*aplicacio)(app);
    }
    return true;
}

}  // namespace rovak::gui
