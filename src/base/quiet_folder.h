#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace rovak {

// Waits until nothing has changed in `folder` (its own entries, not its
// subfolders) for `quiet`, or until `longest` has passed, whichever comes
// first. A game may still be writing its save for a moment after its process
// ends, or leave that to a helper process; a synchronisation started in the
// middle of that write would upload half a save. Fails only when the folder
// cannot be watched; the caller then waits `quiet` as a plain pause.
Result<void> wait_until_quiet(const std::string& folder, std::chrono::milliseconds quiet,
                              std::chrono::milliseconds longest);

}  // namespace rovak
