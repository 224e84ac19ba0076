/*
 * Keeps one process-wide record of synchronisation runs behind a mutex. A SyncEnCurs raises the
 * running count when built and settles its outcome when destroyed, calling the wake callback after
 * both. Readers get copies taken under the lock.
 */
#include "rk_gui/sync_activity.h"

#include <ctime>
#include <mutex>
#include <utility>

namespace rovak::gui {

namespace {

struct Estat {
    std::mutex mutex;
    ActivitatSync activitat;
    std::map<std::string, std::int64_t> jocs;
    std::function<void()> wake;
};

Estat& estat() {
    static Estat r;
    return r;
}

// Copies the callback under the lock but calls it after release: a callback that reads
// activitat_sync() would otherwise lock the same non-recursive mutex twice.
void wake(Estat& r) {
    std::function<void()> call;
    {
        std::lock_guard lock(r.mutex);
        call = r.wake;
    }
    if (call) call();
}

}  // namespace

ActivitatSync activitat_sync() {
    Estat& r = estat();
    std::lock_guard lock(r.mutex);
    return r.activitat;
}

std::map<std::string, std::int64_t> jocs_sincronitzats() {
    Estat& r = estat();
    std::lock_guard lock(r.mutex);
    return r.jocs;
}

void set_activitat_sync_wake(std::function<void()> wake) {
    Estat& r = estat();
    std::lock_guard lock(r.mutex);
    r.wake = std::move(wake);
}

SyncEnCurs::SyncEnCurs() {
    Estat& r = estat();
    {
        std::lock_guard lock(r.mutex);
        ++r.activitat.en_curs;
    }
    wake(r);
}

SyncEnCurs::~SyncEnCurs() {
    Estat& r = estat();
    {
        // One lock covers counts and outcome, so a reader seeing a new acabades also sees its
        // result.
        std::lock_guard lock(r.mutex);
        --r.activitat.en_curs;
        ++r.activitat.acabades;
        r.activitat.darrera_fallida = m_fallida;
        r.activitat.darrer_error = m_fallida ? std::move(m_missatge) : std::string();
        // After a failure, games keep their earlier times.
        if (!m_fallida) {
            const auto ara = static_cast<std::int64_t>(std::time(nullptr));
            for (std::string& nom : m_jocs) r.jocs[std::move(nom)] = ara;
        }
    }
    wake(r);
}

void SyncEnCurs::joc(std::string nom) {
    m_jocs.push_back(std::move(nom));
}

void SyncEnCurs::fallida(std::string missatge) {
    m_fallida = true;
    m_missatge = std::move(missatge);
}

}  // namespace rovak::gui
