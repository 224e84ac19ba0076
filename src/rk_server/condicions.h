#pragma once

#include <string_view>
#include <vector>

#include "rk_server/store.h"

namespace rovak::server {

// The preconditions of a request from the values of its If-Match and If-None-Match header
// lines (each line may list several entity tags). A save's entity tag is its quoted hash.
// If-Match compares strongly, so a weak tag (W/"...") never matches there; If-None-Match
// compares weakly. Tags that do not parse are left out.
Condicions parse_condicions(const std::vector<std::string_view>& if_match,
                            const std::vector<std::string_view>& if_none_match);

}  // namespace rovak::server
