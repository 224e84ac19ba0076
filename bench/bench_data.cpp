/*
 * Makes the inputs the benchmarks run on and takes measurements around them: seeded random bytes
 * in memory or on disk, a temporary folder, a child process judged by its exit status, and the
 * peak memory. The file writer builds on the in-memory generator one piece at a time, so the same
 * size and seed give the same file again.
 */
#include "bench_data.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

extern char** environ;

namespace rovak::bench {

Contingut random_contingut(std::size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    Contingut out(size);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t v = gen();
        // Shifting out the lowest byte first gives the same bytes whatever the machine's byte
        // order.
        for (int k = 0; k < 8; ++k)
            out[i + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    // The last size % 8 bytes take one draw each: for size 10 the loop above fills 0 to 7, this
    // one 8 and 9.
    for (; i < size; ++i) out[i] = static_cast<std::uint8_t>(gen());
    return out;
}

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rovak-bench-XXXXXX";
    // mkdtemp replaces the X's in place, hence the mutable string. On failure m_path stays empty,
    // which callers can test and the destructor relies on.
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
}

ScratchDir::~ScratchDir() {
    if (m_path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

bool write_random_file(const std::string& path, std::size_t size, unsigned seed) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    constexpr std::size_t PIECE = 1024 * 1024;
    bool ok = true;
    for (std::size_t done = 0; ok && done < size;) {
        std::size_t n = std::min(PIECE, size - done);
        // The piece's index is added to the seed, or every megabyte would repeat the first: seed 7
        // and 2.5 MiB use seeds 7, 8 and 9.
        Contingut piece = random_contingut(n, seed + static_cast<unsigned>(done / PIECE));
        ok = ::write(fd, piece.data(), n) == static_cast<ssize_t>(n);
        done += n;
    }
    return ::close(fd) == 0 && ok;
}

bool run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    // A signal can interrupt the wait before the child ends; only then is it tried again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace rovak::bench
