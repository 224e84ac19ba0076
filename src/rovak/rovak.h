#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "rovak/config.h"
#include "videojoc/mod.h"
#include "videojoc/partides_guardades_api.h"

namespace rovak {

// The client object every front end works through. It owns the configuration,
// the server connection and the list of enabled games found on disk.
class Rovak {
public:
    std::vector<Videojoc> jocs;
    RovakConfig config;
    std::string config_path;
    std::unique_ptr<PartidesGuardadesAPI> api;

    // `default` in the model: loads (or creates) the configuration and builds the HTTP client.
    static Result<Rovak> default_(std::optional<std::string> config_path = std::nullopt);
    // The same with a server interface of the caller's choosing (tests use an in-memory one).
    static Result<Rovak> with_api(std::optional<std::string> config_path,
                                  std::unique_ptr<PartidesGuardadesAPI> api);

    static Result<std::string> get_config_path();
    static Result<void> save_config(const RovakConfig& config,
                                    std::optional<std::string> path = std::nullopt);

    Rovak(Rovak&&) noexcept = default;
    Rovak& operator=(Rovak&&) noexcept = default;
    Rovak(const Rovak&) = delete;
    Rovak& operator=(const Rovak&) = delete;

    void load_local_jocs();
    Result<std::vector<std::string>> get_videojocs_remots(bool filtrar);
    // The error is a system failure (the configuration could not be saved);
    // the outcome carries the user-facing refusal text.
    Result<UserOutcome> afegir_joc(const std::string& path, std::optional<std::string> nom = std::nullopt);
    Result<UserOutcome> eliminar_joc(const std::string& nom);
    Result<std::string> sync_joc(Videojoc& joc, bool test);
    Result<std::string> sync_all(bool test);

private:
    Rovak() = default;
};

}  // namespace rovak
