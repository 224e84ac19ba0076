#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "videojoc/partida_guardada.h"

namespace rovak {

class StatCache;

// The records of a folder's files, hashed on up to four threads: hashing is the whole cost of
// a scan of files the stat cache does not know, and the files are independent. The files the
// caller needs at once are hashed first; the others (large new saves, say) go on hashing while
// the caller starts on the first ones, and it takes each of them when it reaches it.
class Escaneig {
public:
    // Starts on `paths`: first those `despres` leaves false, then the others, each in order.
    Escaneig(std::vector<std::string> paths, const std::vector<bool>& despres);
    // Waits for the threads: nothing is hashed for a scan that is gone.
    ~Escaneig();
    Escaneig(const Escaneig&) = delete;
    Escaneig& operator=(const Escaneig&) = delete;

    // The record of paths[i], once hashed.
    Result<PartidaGuardada> take(std::size_t i);

private:
    void work();

    std::vector<std::string> m_paths;
    StatCache* m_cache;
    // Indices of m_paths in the order they are hashed.
    std::vector<std::size_t> m_ordre;
    std::size_t m_next = 0;
    // Taken by a thread, or by the caller who could not wait for one.
    std::vector<bool> m_comencades;
    std::vector<std::optional<Result<PartidaGuardada>>> m_fetes;
    std::mutex m_mutex;
    std::condition_variable m_feta;
    std::vector<std::thread> m_helpers;
};

}  // namespace rovak
