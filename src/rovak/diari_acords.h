#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/fd_guard.h"
#include "base/result.h"
#include "rovak/estat_client.h"

namespace rovak {

// Beside the client's state file: the agreed hashes a run has reached so far, one line each,
// appended while the run goes on.
inline constexpr const char* DIARI_ACORDS_FILE = "acordades.diari";

// The agreed hashes of the saves a run has finished, written down while it goes on rather than
// only at its end: a run killed or a machine losing power mid-way then leaves every save whose
// transfer was durable known to the next run, which makes no conflict copy of it and lets no
// older copy win over it. Lines are only appended once the run's folder flushes have made the
// files they describe durable (the run's FolderFlushes calls `escriure`), so no line ever names
// a file a crash could take back. The file itself is flushed at most about once a second or
// once per LINIES_PER_FLUSH lines, never once per save. The state file takes the lines in when
// a run records its state, and the file then goes.
class DiariAcords {
public:
    // Lines not durable yet (noted, or written and not flushed) past which the run flushes now,
    // and how long the oldest of them may wait for it.
    static constexpr std::size_t LINIES_PER_FLUSH = 256;
    static constexpr std::chrono::milliseconds ESPERA_MAXIMA{1000};

    explicit DiariAcords(std::string path);
    DiariAcords(const DiariAcords&) = delete;
    DiariAcords& operator=(const DiariAcords&) = delete;

    const std::string& path() const { return m_path; }

    // Notes that both sides hold `hash` for the save `nom` of the game in `carpeta` (as
    // configured). When enough is waiting, the run's folders are flushed now, which writes it.
    void anotar(const std::string& carpeta, const std::string& nom, const std::string& hash);
    // Appends what was noted; called once the folders the run wrote in are flushed.
    void escriure();
    // Removes the file durably, once the state file holds everything it said.
    Result<void> eliminar();

private:
    Result<void> obrir();
    Result<void> escriure_pendents();
    // Whether the lines not durable yet have waited long enough, or are enough, to flush now.
    bool cal_flush() const;

    std::string m_path;
    FdGuard m_fd{-1};
    // A journal that failed to be written is given up for the run: it is only a safeguard,
    // and the run still records its state at its end.
    bool m_abandonat = false;
    bool m_carpeta_per_flush = false;
    std::string m_pendents;
    std::size_t m_linies_pendents = 0;
    std::size_t m_linies_sense_flush = 0;
    // When the oldest line not durable yet was noted.
    std::chrono::steady_clock::time_point m_des_de;
};

// Adds the agreed hashes in the journal at `path` to `estat`, later lines over earlier ones
// and over what the state held. A line that does not read whole (the last one, torn by a
// crash) is skipped; a missing file adds nothing.
void aplicar_diari(const std::string& path, EstatClient& estat);

}  // namespace rovak
