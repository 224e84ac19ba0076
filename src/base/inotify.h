#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace rovak {

// An inotify instance watching folders for changes to the files in them:
// writes, creations, deletions and renames. Owns its descriptor.
class Inotify {
public:
    static Result<Inotify> open();

    Inotify(Inotify&& other) noexcept;
    Inotify& operator=(Inotify&& other) noexcept;
    Inotify(const Inotify&) = delete;
    Inotify& operator=(const Inotify&) = delete;
    ~Inotify();

    // The watch's id. A folder that cannot be watched (missing, or past the
    // system's limit of watches) fails.
    Result<int> add_folder(const std::string& folder);
    void remove(int watch);

    // Waits up to `timeout` for changes; the ids of the watches that saw one
    // (empty when none came). An overflow of the kernel's queue counts as a
    // change in every folder, reported as the id -1.
    Result<std::vector<int>> changes(std::chrono::milliseconds timeout);
    // Whether any change came within `timeout`.
    Result<bool> wait(std::chrono::milliseconds timeout);

private:
    explicit Inotify(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace rovak
