#pragma once

#include <string>
#include <string_view>

namespace rovak {

// Appends `text` between double quotes with the escapes that a JSON string and a TOML basic
// string share, so that any text (quotes, backslashes, control characters) reads back unchanged
// in either: \" \\ \b \t \n \f \r, and \u00xx for every other control character and for DEL
// (which TOML does not allow bare). Other bytes are copied as they are: where the format needs
// UTF-8, the caller repairs the text first.
void append_quoted_text(std::string& out, std::string_view text);

}  // namespace rovak
