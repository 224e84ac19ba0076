/*
 * Sleeps on a folder's change events until a quiet period or the overall deadline runs out, on a
 * steady clock that changes to the system time do not disturb.
 */
#include "base/quiet_folder.h"

#include <algorithm>

#include "base/inotify.h"

namespace rovak {

Result<void> wait_until_quiet(const std::string& folder, std::chrono::milliseconds quiet,
                              std::chrono::milliseconds longest) {
    using Clock = std::chrono::steady_clock;
    RK_TRY_ASSIGN(Inotify inotify, Inotify::open());
    RK_TRY_VOID(inotify.add_folder(folder));

    const auto deadline = Clock::now() + longest;
    auto quiet_until = Clock::now() + quiet;
    while (true) {
        const auto now = Clock::now();
        // With `quiet` 2 s and `longest` 10 s, a change at 9 s moves the quiet end to 11 s, but
        // the wait still ends at 10 s.
        const auto until = std::min(quiet_until, deadline);
        if (now >= until) return {};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        RK_TRY_ASSIGN(bool changed, inotify.wait(wait));
        // Every change starts the quiet time again.
        if (changed) quiet_until = Clock::now() + quiet;
    }
}

}  // namespace rovak
