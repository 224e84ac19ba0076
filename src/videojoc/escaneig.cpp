#include "videojoc/escaneig.h"

#include <algorithm>
#include <utility>

#include "videojoc/stat_cache.h"

namespace rovak {

Escaneig::Escaneig(std::vector<std::string> paths, const std::vector<bool>& despres)
    : m_paths(std::move(paths)),
      m_cache(installed_stat_cache()),
      m_comencades(m_paths.size(), false),
      m_fetes(m_paths.size()) {
    m_ordre.reserve(m_paths.size());
    for (std::size_t i = 0; i < m_paths.size(); ++i)
        if (i >= despres.size() || !despres[i]) m_ordre.push_back(i);
    const std::size_t primeres = m_ordre.size();
    for (std::size_t i = 0; i < m_paths.size() && i < despres.size(); ++i)
        if (despres[i]) m_ordre.push_back(i);
    // The caller takes those in the order of their names: hashed in that order, each is
    // ready when it is reached.
    std::sort(m_ordre.begin() + static_cast<std::ptrdiff_t>(primeres), m_ordre.end(),
              [&](std::size_t a, std::size_t b) { return m_paths[a] < m_paths[b]; });
    // What the stat cache vouches for costs a stat: taken here, so that threads are started only
    // for files that have to be read, and a run in which nothing changed starts none.
    std::size_t per_llegir = 0;
    for (std::size_t i = 0; i < m_paths.size(); ++i) {
        if (auto feta = PartidaGuardada::new_from_cache(m_paths[i])) {
            m_comencades[i] = true;
            m_fetes[i] = std::move(*feta);
        } else {
            ++per_llegir;
        }
    }
    const unsigned cores = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned t = 0; t < cores && t < per_llegir; ++t) {
        try {
            m_helpers.emplace_back([this] { work(); });
        } catch (...) {
            break;  // no thread to be had: what none begins, `take` hashes itself
        }
    }
}

Escaneig::~Escaneig() {
    {
        // What no thread has begun is left undone.
        std::lock_guard lock(m_mutex);
        m_next = m_ordre.size();
    }
    for (std::thread& helper : m_helpers) helper.join();
}

void Escaneig::work() {
    // The stat cache is installed per thread: each helper uses the one of the thread that
    // started the scan.
    std::optional<StatCacheScope> scope;
    if (m_cache != nullptr) scope.emplace(*m_cache);
    for (;;) {
        std::size_t i = 0;
        {
            std::lock_guard lock(m_mutex);
            while (m_next < m_ordre.size() && m_comencades[m_ordre[m_next]]) ++m_next;
            if (m_next == m_ordre.size()) return;
            i = m_ordre[m_next++];
            m_comencades[i] = true;
        }
        Result<PartidaGuardada> feta = PartidaGuardada::new_(m_paths[i]);
        {
            std::lock_guard lock(m_mutex);
            m_fetes[i] = std::move(feta);
        }
        m_feta.notify_all();
    }
}

Result<PartidaGuardada> Escaneig::take(std::size_t i) {
    std::unique_lock lock(m_mutex);
    // Not begun by any thread yet: this one hashes it rather than wait for its turn.
    if (!m_comencades[i]) {
        m_comencades[i] = true;
        lock.unlock();
        return PartidaGuardada::new_(m_paths[i]);
    }
    m_feta.wait(lock, [&] { return m_fetes[i].has_value(); });
    Result<PartidaGuardada> feta = std::move(*m_fetes[i]);
    m_fetes[i].reset();
    return feta;
}

}  // namespace rovak
