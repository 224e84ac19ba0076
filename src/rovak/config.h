#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "videojoc/historial.h"
#include "videojoc/partida_guardada_config.h"

namespace rovak {

struct ServerConfig {
    std::string url;
    std::string usuari;
    std::string contrasenya;
    // A PEM file of the certificate authorities to trust for an https:// URL, in place of the
    // system's; empty for the system's. Optional in the file, which older versions lack.
    std::string ca_file = {};

    bool operator==(const ServerConfig&) const = default;
};

struct VideojocConfig {
    std::string nom;
    std::string path;
    std::vector<PartidaGuardadaConfig> partides_guardades;
    // The saves in the folder's subfolders are the game's too, each named by its path in the
    // folder. Optional in the file (`recursiu = true`), written only when set, so that entries
    // without it read and write as they always did.
    bool recursiu = false;

    bool operator==(const VideojocConfig&) const = default;
};

struct VideojocConfigList {
    std::vector<VideojocConfig> list;

    bool operator==(const VideojocConfigList&) const = default;
};

// The limits of the local history of former save contents. Files written
// before the history existed lack the table; the defaults apply then.
struct HistorialConfig {
    // The largest values the file and the settings screen accept; the smallest is 1.
    static constexpr std::uint64_t VERSIONS_MAXIMES = 1'000'000;
    static constexpr std::uint64_t MIB_MAXIMS = std::uint64_t{1} << 30;

    std::uint32_t versions_per_partida = LimitsHistorial::VERSIONS_PER_DEFECTE;
    std::uint64_t mida_maxima_mib = LimitsHistorial::MIB_PER_DEFECTE;

    bool operator==(const HistorialConfig&) const = default;
};

struct RovakConfig {
    ServerConfig server;
    VideojocConfigList videojocs_habilitats;
    HistorialConfig historial;

    static RovakConfig default_();

    bool operator==(const RovakConfig&) const = default;
};

inline constexpr const char* DEFAULT_SERVER_URL = "http://127.0.0.1:8000";

// The user's home folder: $HOME, else the password database's entry.
Result<std::string> user_home_folder();
// One of the user's base folders: the XDG variable's value when it is an absolute path, else
// the folder `under_home` of the home folder.
Result<std::filesystem::path> user_base_folder(const char* xdg_variable, const char* under_home);

// Text form of the configuration file, and its strict reader.
std::string config_to_toml(const RovakConfig& config);
Result<RovakConfig> config_from_toml(std::string_view text);

// The configuration `text` holds when it is exactly what config_to_toml writes for it, read
// without the TOML parser; nothing for any other text (edited by hand, with an escape, not
// UTF-8, with limits out of range), which config_from_toml then reads with the parser. With a
// thousand known saves the parser took a tenth of a run that had nothing to do.
std::optional<RovakConfig> config_from_canonical_toml(std::string_view text);

// Loads the file at `path`, writing the defaults there first when it is
// missing or empty. Any other problem is an error and leaves the file alone.
Result<RovakConfig> load_config(const std::string& path);

// What load_config would give, without ever writing: the defaults when the file is missing or
// empty, and the file left as it is.
Result<RovakConfig> read_config_if_any(const std::string& path);

// What tells one state of a file from another without reading it: a write or a replacement
// of the file changes at least one of these.
struct IdentitatFitxer {
    bool existeix = false;
    std::uint64_t dispositiu = 0;
    std::uint64_t inode = 0;
    std::int64_t mida = 0;
    std::int64_t modificat_ns = 0;
    std::int64_t canviat_ns = 0;

    bool operator==(const IdentitatFitxer&) const = default;
};

// The identity of the file at `path` now (links followed); `existeix` false when it cannot be
// looked at. Reads no contents.
IdentitatFitxer identitat_fitxer(const std::string& path);

// Writes the configuration durably: a 0600 temporary file in the same
// folder, flushed, then renamed over the old file, then the folder flushed.
// A value that is not UTF-8 text is refused, naming its key, before anything
// is written: the old file stays whole.
Result<void> write_config(const RovakConfig& config, const std::string& path);

}  // namespace rovak
