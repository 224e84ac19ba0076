#include "cli/window_program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "base/text.h"

namespace rovak::cli {

std::vector<std::string> window_program_paths(const std::string& own_executable) {
    const std::filesystem::path folder = std::filesystem::path(own_executable).parent_path();
    return {(folder / ROVAK_WINDOW_PROGRAM_FROM_BINDIR).lexically_normal().string(),
            (folder / ROVAK_WINDOW_PROGRAM_NAME).string()};
}

Error exec_window_program(const std::vector<std::string>& args) {
    // The link names the file this process runs whatever name or folder it was
    // started by (PATH, a symbolic link, a relative path), and it is already
    // free of symbolic links, so ".." in the installed layout means the prefix.
    std::error_code error;
    const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return make_error(
            fill(tr("No es pot obrir la finestra: no s'ha pogut saber on és el programa rovak ({})."),
                 {error.message()}));
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // What this process wrote so far must not be lost with its buffers.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const std::vector<std::string> paths = window_program_paths(own.string());
    for (const std::string& path : paths) {
        ::execv(path.c_str(), argv.data());
        if (errno != ENOENT && errno != ENOTDIR)
            return make_error(
                fill(tr("No s'ha pogut obrir la finestra de Rovak ({}): {}."), {path, std::strerror(errno)}));
    }
    return make_error(fill(
        tr("No s'ha trobat el programa de la finestra de Rovak (s'ha buscat a {} i a {}). Per obrir la "
           "finestra, instal·la el paquet rovak sencer o torna'l a instal·lar; les altres ordres de rovak "
           "funcionen sense."),
        {paths[0], paths[1]}));
}

}  // namespace rovak::cli
