/*
 * Runs the command line client and the server as real processes on throwaway folders, so tests can
 * stop either one and look at what is left. A simulated machine writes a configuration into its
 * temporary home, and each run gets an environment pointing there. The client's output comes back
 * through a named pipe, line by line, so a test can act in the middle of a run. The server's saves
 * are read and changed over HTTP, without the client under test, and both sides come back as maps
 * that compare directly.
 */
#include "machine.h"
#include "base/durable_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "protocol/json_codec.h"
#include "protocol/percent_encoding.h"
#include "rovak/config.h"
#include "videojoc/partida_guardada.h"

namespace rovak::test {

namespace fs = std::filesystem;

namespace {

httplib::Client client(int port, const std::string& usuari, const std::string& contrasenya) {
    httplib::Client c("127.0.0.1", port);
    c.set_basic_auth(usuari, contrasenya);
    // Callers pass paths whose parts are already percent-encoded; encoding them again would turn
    // the % of "%20" into "%25" and name another save.
    c.set_url_encode(false);
    return c;
}

}  // namespace

Machine::Machine(const std::string& server_url, std::string joc_, const std::string& usuari,
                 const std::string& contrasenya)
    : joc(std::move(joc_)) {
    // Needs both home and joc, which are initialised before the body runs.
    fs::create_directories(saves());
    RovakConfig config;
    config.server = {server_url, usuari, contrasenya};
    config.videojocs_habilitats.list = {{joc, saves().string(), {}}};
    // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(write_config(config, config_file().string()).ok());
}

RunOptions Machine::options() const {
    RunOptions options;
    // XDG_CONFIG_HOME must stay in step with config_file(), which adds rovak/config.toml to the
    // same xdg folder; otherwise the client would not read the configuration written by the
    // constructor.
    options.env = {{"HOME", home.str()},
                   {"XDG_CONFIG_HOME", (home.path() / "xdg").string()},
                   {"XDG_DATA_HOME", (home.path() / "data").string()}};
    return options;
}

RunResult Machine::rovak(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {ROVAK_CLI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options());
}

RunResult Machine::sync() const {
    auto r = rovak({"-s"});
    // A failed run marks the test as failed but still returns, so the caller can go on to inspect
    // the output and the folders.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
}

void Machine::set_url(const std::string& url) const {
    auto config = load_config(config_file().string());
    ASSERT_TRUE(config.ok()) << config.error().message;
    config->server.url = url;
    ASSERT_TRUE(write_config(*config, config_file().string()).ok());
}

void Machine::write(const std::string& name, const std::string& content) const {
    write_file(saves() / name, content);
}

void Machine::remove(const std::string& name) const {
    fs::remove(saves() / name);
}

Folder Machine::folder() const {
    Folder out;
    for (const auto& entry : fs::directory_iterator(saves())) {
        std::string name = entry.path().filename().string();
        if (is_temp_file_name(name)) continue;
        out[name] = read_file(entry.path());
    }
    return out;
}

OutputPipe::OutputPipe() : m_path((m_dir / "stdout").string()) {
    if (::mkfifo(m_path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Opened before the child, so that the child's end opens at once.
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) throw std::runtime_error("cannot open the named pipe");
}

OutputPipe::~OutputPipe() {
    if (m_fd >= 0) ::close(m_fd);
}

// Serves lines from m_buffer first and reads the pipe only when no complete line is there, so one
// chunk can feed several calls. The 60 seconds start anew with each call.
std::optional<std::string> OutputPipe::next_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        auto eol = m_buffer.find('\n');
        if (eol != std::string::npos) {
            std::string line = m_buffer.substr(0, eol);
            m_buffer.erase(0, eol + 1);
            return line;
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no output from the child");
        // The short wait brings the loop back to the deadline check even when the child stays
        // silent.
        pollfd fd{m_fd, POLLIN, 0};
        ::poll(&fd, 1, 100);
        char chunk[4096];
        // A read gives 0 both before the child opens the pipe and after it closes it. Linux
        // reports POLLHUP only once a writer has come and gone, which tells the two apart. Data
        // still in the pipe is read before the end is seen.
        ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n > 0) {
            m_buffer.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 && (fd.revents & POLLHUP)) {
            // An unterminated last line is handed out before the end: "a\nb" gives "a", then "b",
            // then nothing.
            if (m_buffer.empty()) return std::nullopt;
            std::string last = std::move(m_buffer);
            m_buffer.clear();
            return last;
        }
    }
}

std::string OutputPipe::rest() {
    std::string out;
    while (auto line = next_line()) out += *line + "\n";
    return out;
}

Folder server_state(int port, const std::string& joc, const std::string& usuari,
                    const std::string& contrasenya) {
    auto c = client(port, usuari, contrasenya);
    Folder out;
    auto listing = c.Get("/api/v1/videojocs/" + codec::percent_encode(joc) + "/partides");
    if (!listing || listing->status != 200) throw std::runtime_error("listing failed");
    auto partides = codec::decode_partides(listing->body);
    if (!partides) throw std::runtime_error("listing does not decode");
    // The listing supplies only the names used here; each content takes its own download, and one
    // failure throws instead of returning a partial folder.
    for (const auto& partida : *partides) {
        auto res = c.Get("/api/v1/videojocs/" + codec::percent_encode(joc) + "/partides/" +
                         codec::percent_encode(partida.nom) + "/contingut");
        if (!res || res->status != 200) throw std::runtime_error("download failed");
        auto contingut = codec::decode_partida_contingut(res->body);
        if (!contingut) throw std::runtime_error("content does not decode");
        out[partida.nom] = std::string(contingut->contingut.begin(), contingut->contingut.end());
    }
    return out;
}

void server_put(int port, const std::string& joc, const std::string& nom, const std::string& contingut,
                const std::string& usuari, const std::string& contrasenya) {
    auto c = client(port, usuari, contrasenya);
    auto res = c.Post(
        "/api/v1/videojocs/" + codec::percent_encode(joc) + "/partides",
        codec::encode_partida_contingut(nom, std::vector<std::uint8_t>(contingut.begin(), contingut.end())),
        "application/json");
    // Integer division accepts the whole 2xx range: 201 / 100 is 2, while 404 / 100 is 4 and
    // throws.
    if (!res || res->status / 100 != 2) throw std::runtime_error("upload failed");
}

void server_delete(int port, const std::string& joc, const std::string& nom) {
    auto c = client(port, "jugador", "secret");
    auto res = c.Delete("/api/v1/videojocs/" + codec::percent_encode(joc) + "/partides/" +
                        codec::percent_encode(nom));
    if (!res) throw std::runtime_error("delete failed");
}

ServerOnDatabase::ServerOnDatabase(const std::string& db, int port,
                                   const std::vector<std::string>& extra_args) {
    const std::string out = (m_dir / "server.out").string();
    std::vector<std::string> argv = {
        ROVAK_SERVER_BIN,      "serve", "--listen", "127.0.0.1:" + std::to_string(port), "--db", db,
        "--pbkdf2-iterations", "1000"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // Standard output goes to a file because the port is learnt from it, which is what makes port
    // 0 usable.
    m_child.emplace(Child::spawn(argv, {}, out, (m_dir / "server.log").string()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // The file may not exist yet on the first rounds; a port of 0 means keep waiting.
        m_port = listening_port(fs::exists(out) ? read_file(out) : "");
        if (m_port != 0) return;
        // A server that has exited will never listen, so this goes straight to the error without
        // using up the 10 seconds.
        if (!m_child->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the restarted server did not listen");
}

}  // namespace rovak::test
