#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace rovak::test {

using Folder = std::map<std::string, std::string>;  // file name -> content

// One simulated machine running the real command line: its own home,
// configuration and save folder for one game.
class Machine {
public:
    Machine(const std::string& server_url, std::string joc = "Joc", const std::string& usuari = "jugador",
            const std::string& contrasenya = "secret");

    RunOptions options() const;
    RunResult rovak(const std::vector<std::string>& args) const;
    // A `rovak -s` that must succeed.
    RunResult sync() const;
    // Points the configuration at another server, keeping everything else.
    void set_url(const std::string& url) const;

    std::filesystem::path saves() const { return home.path() / "saves" / joc; }
    std::filesystem::path config_file() const { return home.path() / "xdg/rovak/config.toml"; }
    void write(const std::string& name, const std::string& content) const;
    void remove(const std::string& name) const;
    // The saves in the folder; what an interrupted write left behind is not a save.
    Folder folder() const;

    TempDir home;
    std::string joc;
};

// Reads the lines a child writes to its standard output, as they come.
class OutputPipe {
public:
    OutputPipe();
    ~OutputPipe();
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    // Where the child's standard output goes (a named pipe).
    std::string path() const { return m_path; }
    // The next line, or nothing once the child has closed its output.
    std::optional<std::string> next_line();
    // Everything until the child closes its output.
    std::string rest();

private:
    TempDir m_dir;
    std::string m_path;
    int m_fd = -1;
    std::string m_buffer;
};

// The saves of one game on the server, read as a client of the account.
Folder server_state(int port, const std::string& joc, const std::string& usuari = "jugador",
                    const std::string& contrasenya = "secret");
void server_put(int port, const std::string& joc, const std::string& nom, const std::string& contingut,
                const std::string& usuari = "jugador", const std::string& contrasenya = "secret");
void server_delete(int port, const std::string& joc, const std::string& nom);

// A rovak-server process on an existing database (after another was killed).
class ServerOnDatabase {
public:
    // On a port the system chooses, or on `port` (to come back where clients expect it).
    explicit ServerOnDatabase(const std::string& db, int port = 0,
                              const std::vector<std::string>& extra_args = {});
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int port() const { return m_port; }
    Child& child() { return *m_child; }

private:
    TempDir m_dir;
    std::optional<Child> m_child;
    int m_port = 0;
};

}  // namespace rovak::test
