#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "videojoc/partida_guardada.h"

namespace rovak::bench {

// Bytes that look like a real save: mostly random, so that every byte value
// and every length of its decimal text shows up.
Contingut random_contingut(std::size_t size, unsigned seed);

// A folder under $TMPDIR (or /tmp) removed with everything in it when the
// object goes away.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Writes `size` random bytes to `path` a megabyte at a time, so that making a
// large file does not raise the process's peak memory.
bool write_random_file(const std::string& path, std::size_t size, unsigned seed);

// Runs `argv` with its standard output thrown away; true when it exited with 0.
bool run_quietly(const std::vector<std::string>& argv);

// The process's peak resident set so far, in KiB.
long peak_rss_kib();

}  // namespace rovak::bench
