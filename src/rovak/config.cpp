/*
 * Turns the program's TOML configuration into a `RovakConfig` and back. A load reads the whole
 * file, compares its bytes with those parsed last and, when they differ, tries a strict line
 * reader that takes only the exact layout `config_to_toml` writes; other text goes to toml++ and
 * is checked key by key. The writer is thus also the test of the strict reader, which writes its
 * result out again and compares. Errors come back as translated messages that name the key and,
 * where known, its line. Saving checks the text's encoding before the disk is touched.
 */
#include "rovak/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/durable_file.h"
#include "base/quoted_text.h"
#include "base/text.h"
#include "base/utf8.h"

namespace rovak {
namespace {

// The key goes out bare, so it must be a valid bare TOML key. The strict reader splits lines on
// this same " = ", so the spacing has to change in both places or in neither.
void append_key_value(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    append_quoted_text(out, value);
    out += '\n';
}

// Where a message about `node` points the user: its line in the file, when the reader knows it.
std::string on(const toml::node& node) {
    const auto line = node.source().begin.line;
    // TOML lines count from 1, so 0 stands for a node with no known position. The text otherwise
    // starts with a space, which lets callers append it straight to a message.
    if (line == 0) return {};
    return " " + fill(tr("(línia {})"), {std::to_string(line)});
}

// A key missing from a table is reported at the table's own line; the whole document has none.
std::string missing(const toml::table& parent, std::string_view where) {
    if (const auto line = parent.source().begin.line; line != 0)
        return fill(tr("falta la clau '{}' a la taula de la línia {}"), {where, std::to_string(line)});
    return fill(tr("falta la clau '{}'"), {where});
}

// `key` is what is looked up in `parent`, while `where` is the full dotted path shown to the user.
// The pointer returned belongs to the parsed tree and is valid only as long as that tree; the same
// holds for `require_array`.
Result<const toml::table*> require_table(const toml::table& parent, std::string_view key,
                                         std::string_view where) {
    const toml::node* node = parent.get(key);
    if (node == nullptr) return make_error(missing(parent, where));
    const toml::table* table = node->as_table();
    if (table == nullptr) return make_error(fill(tr("la clau '{}' no és una taula"), {where}) + on(*node));
    return table;
}

Result<std::string> require_string(const toml::table& parent, std::string_view key, std::string_view where) {
    const toml::node* node = parent.get(key);
    if (node == nullptr) return make_error(missing(parent, where));
    // There is no conversion: `usuari = 5` is refused rather than read as "5". An empty text
    // passes. The result is a copy, so it outlives the tree.
    const auto* value = node->as_string();
    if (value == nullptr) return make_error(fill(tr("la clau '{}' no és un text"), {where}) + on(*node));
    return value->get();
}

Result<const toml::array*> require_array(const toml::table& parent, std::string_view key,
                                         std::string_view where) {
    const toml::node* node = parent.get(key);
    if (node == nullptr) return make_error(missing(parent, where));
    const toml::array* array = node->as_array();
    if (array == nullptr) return make_error(fill(tr("la clau '{}' no és una llista"), {where}) + on(*node));
    return array;
}

// `where` carries no index, so every save of every game is named alike in messages; the line that
// `on` or `missing` adds is what tells them apart.
Result<PartidaGuardadaConfig> read_partida(const toml::node& node, const std::string& where) {
    const toml::table* table = node.as_table();
    if (table == nullptr)
        return make_error(fill(tr("un element de '{}' no és una taula"), {where}) + on(node));
    PartidaGuardadaConfig partida;
    RK_TRY_ASSIGN(partida.path, require_string(*table, "path", where + ".path"));
    RK_TRY_ASSIGN(partida.hash, require_string(*table, "hash", where + ".hash"));
    return partida;
}

Result<VideojocConfig> read_videojoc(const toml::node& node) {
    const std::string where = "videojocs_habilitats.list";
    const toml::table* table = node.as_table();
    if (table == nullptr)
        return make_error(fill(tr("un element de '{}' no és una taula"), {where}) + on(node));
    VideojocConfig joc;
    RK_TRY_ASSIGN(joc.nom, require_string(*table, "nom", where + ".nom"));
    RK_TRY_ASSIGN(joc.path, require_string(*table, "path", where + ".path"));
    // The one optional key of a game: when absent the struct's own default stays, but a value of
    // another type is an error rather than ignored.
    if (const toml::node* recursiu = table->get("recursiu")) {
        const auto* value = recursiu->as_boolean();
        if (value == nullptr)
            return make_error(fill(tr("la clau '{}.recursiu' ha de ser true o false"), {where}) +
                              on(*recursiu));
        joc.recursiu = value->get();
    }
    const std::string partides_where = where + ".partides_guardades";
    // Required even for a game with no saves, which is why the writer puts out an explicit empty
    // list.
    RK_TRY_ASSIGN(const toml::array* partides, require_array(*table, "partides_guardades", partides_where));
    for (const toml::node& partida_node : *partides) {
        RK_TRY_ASSIGN(auto partida, read_partida(partida_node, partides_where));
        joc.partides_guardades.push_back(std::move(partida));
    }
    return joc;
}

Result<std::int64_t> require_positive(const toml::table& parent, std::string_view key, std::string_view where,
                                      std::uint64_t maxim) {
    const toml::node* node = parent.get(key);
    if (node == nullptr) return make_error(missing(parent, where));
    const auto* value = node->as_integer();
    // The test for less than 1 has to come before the cast: -1 as unsigned would be
    // 18446744073709551615. A value of the wrong type and one out of range get the same message,
    // as it states both conditions.
    if (value == nullptr || value->get() < 1 || static_cast<std::uint64_t>(value->get()) > maxim)
        return make_error(
            fill(tr("la clau '{}' ha de ser un enter entre 1 i {}"), {where, std::to_string(maxim)}) +
            on(*node));
    return value->get();
}

// The table is optional as a whole, but once present both limits are required.
Result<HistorialConfig> read_historial(const toml::table& root) {
    HistorialConfig historial;
    if (root.get("historial") == nullptr) return historial;
    RK_TRY_ASSIGN(const toml::table* table, require_table(root, "historial", "historial"));
    RK_TRY_ASSIGN(std::int64_t versions,
                  require_positive(*table, "versions_per_partida", "historial.versions_per_partida",
                                   HistorialConfig::VERSIONS_MAXIMES));
    RK_TRY_ASSIGN(std::int64_t mib, require_positive(*table, "mida_maxima_mib", "historial.mida_maxima_mib",
                                                     HistorialConfig::MIB_MAXIMS));
    // The narrowing to 32 bits loses nothing as long as `VERSIONS_MAXIMES` itself fits in them,
    // since `require_positive` has already bounded the value by it.
    historial.versions_per_partida = static_cast<std::uint32_t>(versions);
    historial.mida_maxima_mib = static_cast<std::uint64_t>(mib);
    return historial;
}

// Copies out of the tree just the keys it knows. An unknown key raises no error, but it has no
// field to live in, so the next `write_config` drops it from the file.
Result<RovakConfig> read_config(const toml::table& root) {
    RovakConfig config;
    RK_TRY_ASSIGN(const toml::table* server, require_table(root, "server", "server"));
    RK_TRY_ASSIGN(config.server.url, require_string(*server, "url", "server.url"));
    RK_TRY_ASSIGN(config.server.usuari, require_string(*server, "usuari", "server.usuari"));
    RK_TRY_ASSIGN(config.server.contrasenya, require_string(*server, "contrasenya", "server.contrasenya"));
    if (server->contains("ca_file")) {
        RK_TRY_ASSIGN(config.server.ca_file, require_string(*server, "ca_file", "server.ca_file"));
    }
    RK_TRY_ASSIGN(const toml::table* habilitats,
                  require_table(root, "videojocs_habilitats", "videojocs_habilitats"));
    RK_TRY_ASSIGN(const toml::array* list, require_array(*habilitats, "list", "videojocs_habilitats.list"));
    // The order of the file is kept, and games that share a name or path are kept too, as nothing
    // here compares them.
    for (const toml::node& node : *list) {
        RK_TRY_ASSIGN(auto joc, read_videojoc(node));
        config.videojocs_habilitats.list.push_back(std::move(joc));
    }
    RK_TRY_ASSIGN(config.historial, read_historial(root));
    return config;
}

Result<std::string> read_whole_file(const std::string& path) {
    // The descriptor is closed on exec, so a child process started meanwhile does not inherit it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error(tr("No s'ha pogut obrir la configuració"), path);
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal that arrives before any byte is read is no failure; the read is simply
            // repeated. A short read is normal too, and only a return of 0 ends the loop.
            if (errno == EINTR) continue;
            // The error is built before the descriptor is closed, because `close` may overwrite
            // `errno`.
            auto error = system_error(tr("No s'ha pogut llegir la configuració"), path);
            ::close(fd);
            return error;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// The key of the first value that is not UTF-8 text. TOML holds only UTF-8, so
// writing such a value would leave a file that no later run could read.
std::optional<std::string> first_key_not_utf8(const RovakConfig& config) {
    const ServerConfig& server = config.server;
    if (!utf8_valid(server.url)) return "server.url";
    if (!utf8_valid(server.usuari)) return "server.usuari";
    if (!utf8_valid(server.contrasenya)) return "server.contrasenya";
    const auto& list = config.videojocs_habilitats.list;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Indexes count from zero: a bad hash in the third save of the first game gives
        // "videojocs_habilitats.list[0].partides_guardades[2].hash". Only the key is returned, so
        // the value itself stays out of the message.
        const std::string joc = "videojocs_habilitats.list[" + std::to_string(i) + "]";
        if (!utf8_valid(list[i].nom)) return joc + ".nom";
        if (!utf8_valid(list[i].path)) return joc + ".path";
        const auto& partides = list[i].partides_guardades;
        for (std::size_t j = 0; j < partides.size(); ++j) {
            const std::string partida = joc + ".partides_guardades[" + std::to_string(j) + "]";
            if (!utf8_valid(partides[j].path)) return partida + ".path";
            if (!utf8_valid(partides[j].hash)) return partida + ".hash";
        }
    }
    return std::nullopt;
}

}  // namespace

RovakConfig RovakConfig::default_() {
    RovakConfig config;
    config.server.url = DEFAULT_SERVER_URL;
    return config;
}

// The same configuration always gives the same bytes, which the strict reader relies on. A new
// field has to be written here and read in `read_config`; until `config_from_canonical_toml` knows
// it as well, files that hold it still load, but through the slower parser.
std::string config_to_toml(const RovakConfig& config) {
    std::string out = "[server]\n";
    append_key_value(out, "url", config.server.url);
    append_key_value(out, "usuari", config.server.usuari);
    append_key_value(out, "contrasenya", config.server.contrasenya);
    if (!config.server.ca_file.empty()) append_key_value(out, "ca_file", config.server.ca_file);
    // Written only once it differs from the defaults, so files that never
    // changed them stay as they were.
    if (config.historial != HistorialConfig{}) {
        // Both limits are written even if just one was changed, since `read_historial` requires
        // the two together.
        out += "\n[historial]\n";
        out += "versions_per_partida = " + std::to_string(config.historial.versions_per_partida) + "\n";
        out += "mida_maxima_mib = " + std::to_string(config.historial.mida_maxima_mib) + "\n";
    }
    out += "\n[videojocs_habilitats]\n";
    // With games present, the `[[...]]` headers below create the list themselves, and TOML forbids
    // adding them to a list already written as `[]`. With none, the key must be spelled out,
    // because the reader requires it.
    if (config.videojocs_habilitats.list.empty()) {
        out += "list = []\n";
        return out;
    }
    for (const VideojocConfig& joc : config.videojocs_habilitats.list) {
        out += "\n[[videojocs_habilitats.list]]\n";
        append_key_value(out, "nom", joc.nom);
        append_key_value(out, "path", joc.path);
        // A file where someone typed `recursiu = false` is therefore not in the writer's layout
        // and is read by toml++.
        if (joc.recursiu) out += "recursiu = true\n";
        if (joc.partides_guardades.empty()) {
            out += "partides_guardades = []\n";
            continue;
        }
        // The saves come after all of the game's own keys: a key written below one of these
        // headers would belong to the save. TOML attaches each such header to the latest game.
        for (const PartidaGuardadaConfig& partida : joc.partides_guardades) {
            out += "\n[[videojocs_habilitats.list.partides_guardades]]\n";
            append_key_value(out, "path", partida.path);
            append_key_value(out, "hash", partida.hash);
        }
    }
    return out;
}

namespace {

// The text between the quotes of `"..."`, when it is that and nothing else.
std::optional<std::string_view> quoted(std::string_view value) {
    // The size test also refuses a lone `"`, whose first and last character are the same quote.
    // `""` gives an empty text, and `"a"b"` is refused below for its inner quote. The view
    // returned points into the caller's text.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    if (value.find('"') != std::string_view::npos) return std::nullopt;
    return value;
}

// `from_chars` takes no sign, space or underscore, and reports an empty or overflowing number as
// an error; the check on `end` refuses leftovers, as in "12a". "007" passes as 7 here, but fails
// the final comparison with the writer's text.
std::optional<std::uint64_t> whole_number(std::string_view value) {
    std::uint64_t out = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return out;
}

}  // namespace

// An empty result means "not in the writer's layout", not "invalid": the caller then asks toml++,
// which either reads the text or explains what is wrong. That is why the loop can be lax about
// order, repeats and blank lines, which the comparison at the end settles.
std::optional<RovakConfig> config_from_canonical_toml(std::string_view text) {
    // The writer escapes every quote, backslash and control character: text with an escape is
    // never taken here, and then no value can hold a quote or a line break either.
    if (text.find('\\') != std::string_view::npos || !utf8_valid(text)) return std::nullopt;
    enum class Taula { Cap, Server, Historial, Habilitats, Joc, Partida };
    // Before the first header no key matches a field, so a text that starts with a key is refused.
    Taula taula = Taula::Cap;
    RovakConfig config;
    auto& jocs = config.videojocs_habilitats.list;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        // A last line without a line break is still read here, but the comparison then refuses the
        // text, as the writer ends every line with one.
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (line == "[server]") {
            taula = Taula::Server;
        } else if (line == "[historial]") {
            taula = Taula::Historial;
        } else if (line == "[videojocs_habilitats]") {
            taula = Taula::Habilitats;
        } else if (line == "[[videojocs_habilitats.list]]") {
            // The state `Joc` is entered only after a game is added, and `Partida` only after a
            // save is added to the last game. The `back()` calls further down depend on this, as
            // `back()` on an empty vector is undefined.
            jocs.emplace_back();
            taula = Taula::Joc;
        } else if (line == "[[videojocs_habilitats.list.partides_guardades]]") {
            if (jocs.empty()) return std::nullopt;
            jocs.back().partides_guardades.emplace_back();
            taula = Taula::Partida;
        } else {
            // The first " = " is the separator, so one inside a value stays there: `nom = "a = b"`
            // gives the key `nom` and the value `"a = b"`.
            const std::size_t equals = line.find(" = ");
            if (equals == std::string_view::npos) return std::nullopt;
            const std::string_view key = line.substr(0, equals);
            const std::string_view value = line.substr(equals + 3);
            if (taula == Taula::Historial) {
                const std::optional<std::uint64_t> number = whole_number(value);
                if (!number) return std::nullopt;
                // A zero or too large limit gives up here, so that `require_positive` reports it
                // with its range and line. If one limit is missing, the comparison fails whenever
                // the other differs from its default, and `read_historial` then names the missing
                // key.
                if (key == "versions_per_partida" && *number >= 1 &&
                    *number <= HistorialConfig::VERSIONS_MAXIMES)
                    config.historial.versions_per_partida = static_cast<std::uint32_t>(*number);
                else if (key == "mida_maxima_mib" && *number >= 1 && *number <= HistorialConfig::MIB_MAXIMS)
                    config.historial.mida_maxima_mib = *number;
                else
                    return std::nullopt;
                continue;
            }
            if (taula == Taula::Joc && key == "recursiu" && value == "true") {
                jocs.back().recursiu = true;
                continue;
            }
            // The lists are already empty, so there is nothing to store. Should tables follow an
            // empty list, the writer's text would lack the `[]` line and the comparison would
            // fail.
            if (value == "[]" && ((taula == Taula::Habilitats && key == "list") ||
                                  (taula == Taula::Joc && key == "partides_guardades")))
                continue;
            const std::optional<std::string_view> string = quoted(value);
            if (!string) return std::nullopt;
            // At most one pair of table and key matches, and an unknown key leaves this null. The
            // pointer may lead into a vector, so it is used within the same line, before another
            // header can grow that vector and move its elements.
            std::string* field = nullptr;
            if (taula == Taula::Server && key == "url") field = &config.server.url;
            if (taula == Taula::Server && key == "usuari") field = &config.server.usuari;
            if (taula == Taula::Server && key == "contrasenya") field = &config.server.contrasenya;
            if (taula == Taula::Server && key == "ca_file") field = &config.server.ca_file;
            if (taula == Taula::Joc && key == "nom") field = &jocs.back().nom;
            if (taula == Taula::Joc && key == "path") field = &jocs.back().path;
            if (taula == Taula::Partida && key == "path") field = &jocs.back().partides_guardades.back().path;
            if (taula == Taula::Partida && key == "hash") field = &jocs.back().partides_guardades.back().hash;
            if (field == nullptr) return std::nullopt;
            field->assign(*string);
        }
    }
    // What was read is only trusted when writing it gives these very bytes back: the order,
    // the blank lines, every key present and none twice, as the parser would have required.
    if (config_to_toml(config) != text) return std::nullopt;
    return config;
}

// Empty text is valid TOML but fails here for want of `[server]`; the loading functions handle
// that case before they call.
Result<RovakConfig> config_from_toml(std::string_view text) {
    if (std::optional<RovakConfig> canonical = config_from_canonical_toml(text)) return std::move(*canonical);
    try {
        toml::table root = toml::parse(text);
        return read_config(root);
    } catch (const toml::parse_error& error) {
        // `parse_error` derives from a standard exception, so it must be caught before the general
        // handler, or the line and column would be lost.
        const auto& begin = error.source().begin;
        return make_error(
            std::string(error.description()) + " " +
            fill(tr("(línia {}, columna {})"), {std::to_string(begin.line), std::to_string(begin.column)}));
    } catch (const std::exception& error) {
        return make_error(error.what());
    }
}

// The encoding check comes first, so a refusal leaves the file already on disk as it was.
Result<void> write_config(const RovakConfig& config, const std::string& path) {
    if (auto key = first_key_not_utf8(config))
        return make_error(
            fill(tr("No s'ha pogut desar la configuració: el valor de la clau '{}' no és text UTF-8 vàlid"),
                 {*key}));
    auto parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, meaning the current directory, and there is nothing to
    // create. Folders that already exist are not an error.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return make_error(
                fill(tr("No s'ha pogut crear la carpeta {}: {}"), {parent.string(), ec.message()}));
    }
    // Mode 0600 keeps the file to its owner, as `server.contrasenya` is written in it as plain
    // text.
    auto written = write_file_durably(path, config_to_toml(config), 0600, /*force_mode=*/true);
    if (!written)
        return make_error(fill(tr("No s'ha pogut desar la configuració: {}"), {written.error().message}));
    return {};
}

// Follows symbolic links, so the identity is that of the target. A file replaced by renaming
// another over it shows in the inode, and one rewritten in place shows in its times, usually even
// when the size is equal.
IdentitatFitxer identitat_fitxer(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    IdentitatFitxer out;
    out.existeix = true;
    out.dispositiu = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.mida = static_cast<std::int64_t>(st.st_size);
    // Seconds and nanoseconds are joined in one number: 2 s and 5 ns give 2000000005. A signed
    // 64-bit count of nanoseconds reaches the year 2262.
    out.modificat_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // The change time also moves when only permissions or the owner change, and programs cannot
    // set it at will as they can the modification time.
    out.canviat_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return out;
}

namespace {

// A synchronisation reads the file three times (when the client is built,
// under the run's lock, and under the lock that records the known saves),
// and with a thousand saves parsing the text took more of a run with nothing
// to do than anything else. The file is still read each time, since another
// process may have changed it; only when its bytes are the ones parsed last
// is the parse skipped, as the same bytes always give the same configuration.
class LastParsed {
public:
    std::optional<RovakConfig> find(const std::string& text) {
        std::lock_guard lock(m_mutex);
        // Until something is kept, `m_text` is empty and would equal an empty text, hence the test
        // of `m_config` first. The caller gets a copy, which it can change without touching the
        // one kept.
        if (!m_config || m_text != text) return std::nullopt;
        return m_config;
    }
    // Text and configuration change under one lock, so no reader sees the text of one with the
    // values of another. Only one pair is held, found by content and not by path: reading two
    // different files in turn parses each time.
    void keep(const std::string& text, const RovakConfig& config) {
        std::lock_guard lock(m_mutex);
        m_text = text;
        m_config = config;
    }

private:
    std::mutex m_mutex;
    std::string m_text;
    std::optional<RovakConfig> m_config;
};

Result<RovakConfig> parse_config_text(const std::string& text) {
    // Never destroyed: the window's detached workers may still read the configuration while the
    // process exits, after the static objects are gone.
    static LastParsed& last = *new LastParsed;
    // The lock is not held during the parse, so two threads may both miss and parse the same text;
    // each gets a correct result and the last to finish is kept.
    if (auto config = last.find(text)) return std::move(*config);
    auto parsed = config_from_toml(text);
    // Failures are not kept: a file with errors is parsed again on each read, and the last good
    // pair stays.
    if (parsed) last.keep(text, *parsed);
    return parsed;
}

}  // namespace

// Reads without ever writing: with no file, or an empty one, the caller gets the defaults and the
// disk stays as it was. If the file disappears between the `stat` and the opening, the error of
// the opening is returned.
Result<RovakConfig> read_config_if_any(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return RovakConfig::default_();
    RK_TRY_ASSIGN(std::string text, read_whole_file(path));
    if (text.empty()) return RovakConfig::default_();
    auto parsed = parse_config_text(text);
    if (!parsed)
        return make_error(fill(tr("Configuració no vàlida a {}: {}"), {path, parsed.error().message}));
    return parsed;
}

// Unlike `read_config_if_any`, writes the defaults out when the file is missing or empty, so a
// first run leaves a file to edit; if that write fails, the load fails too. A file with content is
// never rewritten here, so the user's own layout and comments last until the next `write_config`.
Result<RovakConfig> load_config(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        RovakConfig config = RovakConfig::default_();
        RK_TRY_VOID(write_config(config, path));
        return config;
    }
    RK_TRY_ASSIGN(std::string text, read_whole_file(path));
    if (text.empty()) {
        RovakConfig config = RovakConfig::default_();
        RK_TRY_VOID(write_config(config, path));
        return config;
    }
    auto parsed = parse_config_text(text);
    if (!parsed)
        return make_error(fill(tr("Configuració no vàlida a {}: {}"), {path, parsed.error().message}));
    return parsed;
}

}  // namespace rovak
