#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "rovak/config.h"
#include "rovak/conflictes.h"
#include "rovak/descobrir.h"
#include "rovak/rovak.h"
#include "rovak/versions.h"

namespace rovak::cli {

// The documents `--json` prints in place of the text report: one JSON text on one line, with
// "format" (the schema's version), "action" (the long name of the option that ran), "ok" and
// "error" (the user-facing text of the failure, null on success) first. Fields are only ever
// added within one format; removing one or changing what it means takes a new format number.
inline constexpr int JSON_FORMAT = 1;

// A run of `accio` that failed before it had anything else to tell.
std::string json_error(std::string_view accio, const Error& error);

// -l: every configured game, in file order.
std::string json_list(const RovakConfig& config);

// -s or -t: each game and each save of the run; `fet` failed when the run stopped before its
// end. `avisos` are the games the run left out, one line each.
std::string json_sync(bool test, const Result<Rovak::Sincronitzacio>& fet,
                      const std::vector<std::string>& avisos);

// --conflicts: the open conflicts, in the order the text lists them.
std::string json_conflicts(const std::vector<Conflicte>& conflictes);

// --history: the game's former versions, newest first; `avis` is the server's failure when
// only the local history could be read.
std::string json_history(const std::string& joc, const std::vector<VersioPartida>& versions,
                         const std::string& avis);

// --discover: the folders found on this machine that look like a game's saves, in the order the
// text lists them.
std::string json_discover(const std::vector<CarpetaDescoberta>& carpetes);

}  // namespace rovak::cli
