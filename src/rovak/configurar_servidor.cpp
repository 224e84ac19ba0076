#include "rk_api/rk_api.h"
#include "rovak/rovak.h"

namespace rovak {

Result<std::vector<std::string>> Rovak::configurar_servidor(const std::optional<std::string>& config_path,
                                                            ServerConfig server, Registre registre) {
    std::string path;
    if (config_path) {
        path = *config_path;
    } else {
        RK_TRY_ASSIGN(path, get_config_path());
    }
    // A file that cannot be read is refused before the request: it could not be written either.
    RK_TRY_ASSIGN(RovakConfig actual, read_config_if_any(path));
    if (server.ca_file.empty()) server.ca_file = actual.server.ca_file;

    RkAPI api(server.url, server.usuari, server.contrasenya, std::chrono::seconds(30), server.ca_file);
    api.registre = std::move(registre);
    // The settings under test come from the caller, not from the file: the explanations name no file.
    RK_TRY_ASSIGN(std::vector<std::string> jocs, api.get_videojocs());

    RK_TRY_ASSIGN(Rovak rovak, default_(path));
    RK_TRY_VOID(rovak.editar_config([&](RovakConfig& config) {
        config.server.url = server.url;
        config.server.usuari = server.usuari;
        config.server.contrasenya = server.contrasenya;
        config.server.ca_file = server.ca_file;
        return true;
    }));
    return jocs;
}

}  // namespace rovak
