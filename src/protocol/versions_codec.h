#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/records.h"

namespace rovak::codec {

// The server's history listing: a JSON array of
// {"id":17,"nom":"x.sav","hash":"…","mida":3,"creat":1765790000}, members in that order
// when written; when read, every member is required and others are ignored.
std::string encode_versions(const std::vector<VersioAPI>& versions);
Result<std::vector<VersioAPI>> decode_versions(std::string_view json);

}  // namespace rovak::codec
