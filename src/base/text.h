#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// The texts a person reads. Each is written in Catalan and that text is its
// own key in the catalogues (po/), so that without a catalogue for the user's
// language, or under the C locale, every text is printed exactly as written.
// Texts that programs read (requests, JSON, the log's REQUEST lines) never
// pass through here.
namespace rovak {

// The catalogues' domain: po/<language>.po is installed as <language>/LC_MESSAGES/rovak.mo.
inline constexpr const char* TEXT_DOMAIN = "rovak";

// The text in the user's language, or `text` itself when there is no translation.
const char* tr(const char* text);

// For a text whose words depend on a count: `singular` or `plural` in
// Catalan, or the user's language's form for `n`.
const char* tr_n(const char* singular, const char* plural, unsigned long n);

// Marks a text kept in a table for tr() to translate later, where it is shown.
constexpr const char* tr_noop(const char* text) {
    return text;
}

// `pattern` with each "{}" replaced by the next value, in order. A translation
// keeps the same "{}" in the same order; extra ones are left as they are.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);
std::string fill(std::string_view pattern, const std::vector<std::string>& values);

// Called once at the start of a program, before any text is translated: takes
// the language from the environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) and
// finds the catalogues. ROVAK_LOCALEDIR names their folder when set; else a
// "locale" folder beside the program (the build tree); else
// `locale_dir_from_own_folder`, relative to the program's own folder, as the
// installation lays them out. Only the messages' category follows the
// environment: numbers stay as TOML, JSON and the reports write them.
void init_texts(std::string_view locale_dir_from_own_folder);

}  // namespace rovak
