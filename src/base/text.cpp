/*
 * Looks up translations through gettext and fills their placeholders. init_texts() sets the
 * language and the catalogue folder that the later lookups in tr() and tr_n() depend on.
 */
#include "base/text.h"

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace rovak {

const char* tr(const char* text) {
    return ::dgettext(TEXT_DOMAIN, text);
}

const char* tr_n(const char* singular, const char* plural, unsigned long n) {
    return ::dngettext(TEXT_DOMAIN, singular, plural, n);
}

namespace {

template <typename Values>
std::string fill_in(std::string_view pattern, const Values& values) {
    std::string out;
    out.reserve(pattern.size());
    auto next = values.begin();
    std::size_t at = 0;
    while (next != values.end()) {
        // Only the pattern is searched, never the output, so a "{}" inside a value stays as text.
        // "{} de {}" with "3" and "10" gives "3 de 10".
        const std::size_t found = pattern.find("{}", at);
        if (found == std::string_view::npos) break;
        out.append(pattern.substr(at, found - at));
        out.append(*next++);
        at = found + 2;
    }
    // Copies what follows the last placeholder filled, or the whole pattern when there are no
    // values.
    out.append(pattern.substr(at));
    return out;
}

}  // namespace

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    return fill_in(pattern, values);
}

std::string fill(std::string_view pattern, const std::vector<std::string>& values) {
    return fill_in(pattern, values);
}

namespace {

std::string locale_dir(std::string_view from_own_folder) {
    // A variable set to nothing counts as unset.
    if (const char* dir = std::getenv("ROVAK_LOCALEDIR"); dir != nullptr && *dir != '\0') return dir;
    std::error_code error;
    // The link names the running program itself, whatever the current folder or the way it was
    // started.
    const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const std::filesystem::path folder = own.parent_path();
    if (std::filesystem::is_directory(folder / "locale", error)) return (folder / "locale").string();
    // From /usr/bin, "../share/locale" becomes /usr/share/locale.
    return (folder / from_own_folder).lexically_normal().string();
}

}  // namespace

void init_texts(std::string_view locale_dir_from_own_folder) {
    // LC_NUMERIC and LC_CTYPE stay "C": the files and reports write numbers
    // one way whatever the language, and the catalogues are read as UTF-8,
    // the encoding every text of this program is written in.
    std::setlocale(LC_MESSAGES, "");
    const std::string dir = locale_dir(locale_dir_from_own_folder);
    // Without a folder, gettext keeps its default place for catalogues.
    if (!dir.empty()) ::bindtextdomain(TEXT_DOMAIN, dir.c_str());
    ::bind_textdomain_codeset(TEXT_DOMAIN, "UTF-8");
}

}  // namespace rovak
