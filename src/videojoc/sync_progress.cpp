/*
 * Keeps a short queue of a transfer's byte counts and turns it into a line with its speed and time
 * left. Reports enter at the back and stale ones leave at the front, so the speed needs only the
 * two ends.
 */
#include "videojoc/sync_progress.h"

#include "base/text.h"

namespace rovak {

namespace {

// The window the speed is taken over: long enough to smooth the bursts of one request, short
// enough to follow a link that slows down.
constexpr auto FINESTRA = std::chrono::seconds(3);

}  // namespace

void RitmeTransferencia::mostra(std::uint64_t fets, std::uint64_t total, Clock::time_point ara) {
    if (total != m_total || (!m_mostres.empty() && fets < m_mostres.back().fets)) {
        m_mostres.clear();
        m_total = total;
    }
    // Must run before the push: it compares with the previous report, so a repeated count leaves
    // the time of the last movement alone.
    if (m_mostres.empty() || fets != m_mostres.back().fets) m_ultim_moviment = ara;
    // The trim tests the second report: with one per second, at 4 s the report of 0 s goes and
    // that of 1 s stays, still spanning 3 s.
    m_mostres.push_back({ara, fets});
    while (m_mostres.size() > 2 && ara - m_mostres[1].quan >= FINESTRA) m_mostres.pop_front();
}

std::string RitmeTransferencia::text(Clock::time_point ara) const {
    if (m_mostres.empty()) return {};
    const Mostra& darrera = m_mostres.back();
    if (m_total > 0 && darrera.fets >= m_total) {
        if (ara - m_ultim_moviment < QUIET) return {};
        return tr("tots els bytes han arribat; s'està desant…");
    }
    const Mostra& primera = m_mostres.front();
    const double segons = std::chrono::duration<double>(darrera.quan - primera.quan).count();
    // Also keeps the speed above zero for the division below.
    if (segons < 0.5 || darrera.fets <= primera.fets) return {};
    const double per_segon = static_cast<double>(darrera.fets - primera.fets) / segons;
    std::string text = text_mida(static_cast<std::uint64_t>(per_segon)) + "/s";
    if (m_total > darrera.fets) {
        // 90 MiB left at 1.5 MiB/s is 60 s, shown as "1:00".
        const auto restants =
            static_cast<std::uint64_t>(static_cast<double>(m_total - darrera.fets) / per_segon);
        char temps[32];
        std::snprintf(temps, sizeof temps, "%llu:%02llu", static_cast<unsigned long long>(restants / 60),
                      static_cast<unsigned long long>(restants % 60));
        text += ", " + fill(tr("{} restants"), {temps});
    }
    return text;
}

}  // namespace rovak
