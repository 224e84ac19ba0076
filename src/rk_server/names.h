#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovak::server {

// The longest game, save or account name accepted, in bytes: what a file name may hold on Linux.
inline constexpr std::size_t max_nom_bytes = 255;

// Decodes %XX escapes of one URL path segment; "+" stays as it is. Nothing on a malformed
// escape, so that a broken request is refused instead of guessed at.
std::optional<std::string> percent_decode(std::string_view segment);

// A path split at "/" before each piece is decoded, so that an encoded "%2F" stays inside its
// segment. Nothing when any segment does not decode.
std::optional<std::vector<std::string>> decode_segments(std::string_view path);

// A game or save name that is safe to store and to send back as a file name: not empty, not
// "." or "..", no "/" or NUL, valid UTF-8, at most max_nom_bytes.
bool is_valid_nom(std::string_view nom);

// The longest save name accepted when names may hold subfolders, in bytes: what a path may hold.
inline constexpr std::size_t max_nom_partida_bytes = 4096;

// A save's name: as is_valid_nom, or with `subcarpetes` a path inside the game's folder, its
// parts separated by "/", each a valid name (so none empty, "." or ".."), at most
// max_nom_partida_bytes in all. Nothing that could leave the game's folder is ever a name.
bool is_valid_nom_partida(std::string_view nom, bool subcarpetes);

// An account name also goes into HTTP Basic credentials, where ":" ends it, and into the log,
// where control characters would forge lines.
bool is_valid_account_name(std::string_view nom);

// Control characters replaced by "?", so that text from a request cannot break the log's lines.
std::string printable(std::string_view text);

}  // namespace rovak::server
