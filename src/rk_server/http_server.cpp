#include "rk_server/http_server.h"

#include <httplib.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "base/durable_file.h"
#include "base/hash.h"
#include "protocol/partida_contingut_decoder.h"
#include "protocol/zstd_codec.h"
#include "rk_server/api.h"
#include "rk_server/auth.h"
#include "rk_server/condicions.h"
#include "rk_server/db_path.h"
#include "rk_server/deadline_server.h"
#include "rk_server/memory_budget.h"
#include "rk_server/metrics.h"
#include "rk_server/names.h"
#include "rk_server/store.h"
#include "rk_server/web.h"

namespace rovak::server {
namespace {

using Clock = std::chrono::steady_clock;

// What the log line needs to know about the request that this worker thread is serving. The
// pre-routing hook, the handler and the logger of one request all run on the same thread.
struct RequestLog {
    std::optional<Clock::time_point> start;
    std::string usuari;
    std::size_t bytes_in = 0;
    std::size_t bytes_out = 0;  // of an answer sent as it is made, which has no body
    bool budget_spent = false;  // a login turned away for the budget of new logins alone
    std::string body_error;     // why a compressed body did not decompress
};
thread_local RequestLog current_request;

constexpr const char* text_type = "text/plain; charset=utf-8";

// The header of a PUT of a save's bytes alone that carries the client's SHA-256 of them.
constexpr const char* HASH_HEADER = "X-Rovak-Hash";

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The most of its body that an upload holds in memory at once, whatever the save's size: the
// content until it is too large for a row, a piece on its way to the store, and the hash's queue.
constexpr std::size_t MAX_RETINGUT = std::size_t{8} << 20;

void write_line(const std::string& line) {
    // One call per line keeps lines from concurrent requests whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The time now as UTC ISO 8601 with milliseconds, as log readers such as fail2ban find it.
std::string utc_timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];  // room for any int in each field, so that nothing is ever cut
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

// "rovak-server: TIME ADDRESS METHOD TARGET STATUS in=NB out=NB MSms [ocupat] [usuari=NAME]":
// the client's address as the login throttle sees it, and the account name, of a refused login
// too; "ocupat" marks a 429 for a spent budget of new logins, which tools that ban guessers must
// not count: a player meets it through no fault of their own. It goes before the name, which the
// client chooses, so that no name can pass for it.
void log_request(const httplib::Request& req, const httplib::Response& res, const std::string& address) {
    double ms = 0;
    if (current_request.start)
        ms = std::chrono::duration<double, std::milli>(Clock::now() - *current_request.start).count();
    char timing[32];
    std::snprintf(timing, sizeof timing, "%.2f", ms);
    std::string line =
        "rovak-server: " + utc_timestamp() + " " + (address.empty() ? std::string("-") : printable(address)) +
        " " + (req.method.empty() ? std::string("-") : printable(req.method)) + " " +
        (req.target.empty() ? std::string("-") : printable(req.target)) + " " + std::to_string(res.status) +
        " in=" + std::to_string(current_request.bytes_in) +
        "B out=" + std::to_string(res.body.empty() ? current_request.bytes_out : res.body.size()) + "B " +
        timing + "ms";
    if (current_request.budget_spent) line += " ocupat";
    if (!current_request.usuari.empty()) line += " usuari=" + printable(current_request.usuari);
    line += '\n';
    write_line(line);
    current_request = RequestLog{};
}

std::string default_error_text(int status) {
    switch (status) {
        case 400:
            return "Petició no vàlida.";
        case 404:
            return "Ruta desconeguda.";
        case 413:
            return "El cos de la petició és massa gran.";
        case 414:
            return "La ruta és massa llarga.";
        case 500:
            return "Error intern del servidor.";
        default:
            return "Error " + std::to_string(status) + ".";
    }
}

std::string address_text(const std::string& host, int port) {
    bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Why the address cannot be listened on, as the system says it: the HTTP library keeps only that
// it failed, so the same steps are tried again here. `errno` from the failure itself stands when
// the retry gets through (the other program has just let go).
std::string listen_failure(const std::string& host, int port, int saved_errno, const std::string& opcio) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); gai != 0)
        return std::string(::gai_strerror(gai)) +
               ". No es troba l'adreça: comproveu el nom de la màquina, o doneu-ne l'adreça IP.";
    int error = 0;
    for (addrinfo* at = found; at != nullptr && error != EADDRINUSE; at = at->ai_next) {
        int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, 1) != 0) error = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (error == 0) error = saved_errno;
    std::string reason = error != 0 ? std::strerror(error) : "motiu desconegut";
    switch (error) {
        case EADDRINUSE:
            return reason +
                   ". Un altre programa (potser un altre rovak-server) ja fa servir aquest port: trieu-ne "
                   "un altre amb " +
                   opcio + ", o atureu aquell programa.";
        case EACCES:
            return reason + ". Els ports per sota de 1024 demanen privilegis: trieu-ne un de més alt amb " +
                   opcio +
                   ", o "
                   "doneu al programa la capacitat CAP_NET_BIND_SERVICE.";
        case EADDRNOTAVAIL:
            return reason +
                   ". L'adreça no és de cap interfície d'aquesta màquina: trieu-ne una que ho sigui amb " +
                   opcio + " (0.0.0.0 per a totes).";
        default:
            return reason + ". Comproveu l'adreça de " + opcio + ".";
    }
}

// The load balancer's question: does this process reach its database, and will it keep taking
// requests? Needs no credentials and tells nothing else. Answered on a thread of its own, so
// that it is answered while every worker is busy; a store that does not answer holds up only
// the health checks, which is what they are for.
class Health {
public:
    explicit Health(Store& store) : m_store(store) {}

    static bool takes(std::string_view method, std::string_view target) {
        if (method != "GET" && method != "HEAD") return false;
        return target.substr(0, target.find('?')) == "/healthz";
    }

    std::string answer(std::string_view method) {
        int status = 200;
        std::string body = "ok\n";
        if (m_draining) {
            status = 503;
            body = "el servidor s'està aturant\n";
        } else if (auto answered = m_store.ping(); !answered) {
            write_line("rovak-server: error: " + answered.error().message + "\n");
            status = 503;
            body = "la base de dades no respon\n";
        }
        std::string head =
            "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Service Unavailable") +
            "\r\nContent-Type: " + text_type + "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n";
        return method == "HEAD" ? head : head + body;
    }

    // From now on the answer is "not ready", so that the balancer sends new requests elsewhere.
    void drain() { m_draining = true; }

private:
    Store& m_store;
    std::atomic<bool> m_draining = false;
};

// Turns SIGINT and SIGTERM into a clean stop from a thread of our own, since stopping the server
// is not safe inside a signal handler. Must be set up before any other thread starts, so that
// every thread inherits the blocked mask.
//
// The stop closes the listening socket; the accept loop then ends once the requests under way
// have finished, each within its deadlines. Kept-alive connections hold no worker, so none of
// them delays the end.
class ShutdownOnSignal {
public:
    ShutdownOnSignal(DeadlineServer& server, Store& store, Health& health, std::chrono::seconds drain)
        : m_server(server), m_store(store), m_health(health), m_drain(drain) {
        sigemptyset(&m_signals);
        sigaddset(&m_signals, SIGINT);
        sigaddset(&m_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
        m_thread = std::thread([this] { wait_for_signal(); });
    }
    ~ShutdownOnSignal() {
        m_listening_done = true;
        // Wakes the waiting thread when the server ended for another reason.
        if (!m_signalled) pthread_kill(m_thread.native_handle(), SIGTERM);
        m_thread.join();
    }
    ShutdownOnSignal(const ShutdownOnSignal&) = delete;
    ShutdownOnSignal& operator=(const ShutdownOnSignal&) = delete;

    bool signalled() const { return m_signalled; }
    // Called once the listening socket exists. The HTTP library's own running flag cannot order
    // the socket's creation before its closing by this thread (the library is not built with the
    // thread checker, and its flag is not ours), so the stop waits for this one as well.
    void bound() { m_bound = true; }

private:
    void wait_for_signal() {
        int sig = 0;
        while (sigwait(&m_signals, &sig) != 0) {
        }
        if (m_listening_done) return;
        m_signalled = true;
        // A stop before the accept loop has begun would be lost; wait for it to begin.
        while (!m_listening_done && !(m_bound && m_server.is_running())) pause();
        // Behind a load balancer, the health check says "not ready" for the drain time while
        // requests are still taken, each answer closing its connection: the balancer sends new
        // requests elsewhere before the port closes, and none is cut off on a kept-alive
        // connection.
        m_health.drain();
        m_server.drain();
        auto drained = Clock::now() + m_drain;
        while (!m_listening_done && Clock::now() < drained) pause();
        if (!m_listening_done) m_server.stop();
        // A request that hangs in spite of its deadlines does not keep the process alive; the
        // wait leaves room for the largest save to finish arriving over a slow line.
        auto deadline = Clock::now() + std::chrono::minutes(10);
        while (!m_listening_done && Clock::now() < deadline) pause();
        if (m_listening_done) return;
        std::fprintf(stderr, "rovak-server: aturat sense esperar les peticions en curs\n");
        m_store.close();
        std::fflush(stdout);
        std::_Exit(1);
    }
    static void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

    DeadlineServer& m_server;
    Store& m_store;
    Health& m_health;
    std::chrono::seconds m_drain;
    sigset_t m_signals;
    std::atomic<bool> m_listening_done = false;
    std::atomic<bool> m_signalled = false;
    std::atomic<bool> m_bound = false;
    std::thread m_thread;
};

// Keeps this process's login throttle up to date with the failures that the other processes on
// the store recorded, and, at the start, with what a previous run left: a crowd of guessers
// gains nothing by spreading over the processes behind a balancer, or by waiting for a restart.
// Started after the signals are blocked, as every thread must be.
class ThrottleSharing {
public:
    ThrottleSharing(Authenticator& auth, Store& store) : m_auth(auth) {
        if (!store.keeps_login_records()) return;
        report(m_auth.take_shared_records(0));
        m_thread = std::thread([this] { refresh(); });
    }
    ~ThrottleSharing() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    ThrottleSharing(const ThrottleSharing&) = delete;
    ThrottleSharing& operator=(const ThrottleSharing&) = delete;

private:
    void refresh() {
        std::unique_lock lock(m_mutex);
        while (!m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stopping; })) {
            lock.unlock();
            // A few seconds back, so that a record written just before the last look, by a
            // process whose clock runs a little behind, is not missed.
            const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count() -
                               5000;
            report(m_auth.take_shared_records(since));
            lock.lock();
        }
    }
    void report(const Result<void>& taken) {
        const bool failing = !taken.ok();
        if (failing && !m_failing) write_line("rovak-server: error: " + taken.error().message + "\n");
        m_failing = failing;
    }

    Authenticator& m_auth;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_failing = false;
    std::thread m_thread;
};

// The client's address for the login throttle: the peer's, or, when the peer is a trusted load
// balancer, the last address that it appended to X-Forwarded-For.
std::string client_address(const httplib::Request& req, const std::vector<std::string>& trusted_proxies) {
    bool trusted =
        std::find(trusted_proxies.begin(), trusted_proxies.end(), req.remote_addr) != trusted_proxies.end();
    if (!trusted || !req.has_header("X-Forwarded-For")) return req.remote_addr;
    std::string forwarded = req.get_header_value("X-Forwarded-For");
    auto comma = forwarded.rfind(',');
    std::string last = comma == std::string::npos ? forwarded : forwarded.substr(comma + 1);
    auto first = last.find_first_not_of(' ');
    auto end = last.find_last_not_of(' ');
    return first == std::string::npos ? req.remote_addr : last.substr(first, end - first + 1);
}

// `Corrupt`: a compressed body that does not decompress; nothing of it is to be used.
enum class BodyRead { Ok, TooLarge, Failed, NoMemory, Corrupt };

bool is_zstd_coded(const httplib::Request& req) {
    return codec::is_zstd_coding(req.get_header_value("Content-Encoding"));
}

// The declared Content-Length; 0 when absent or unreadable, which the library refuses anyway.
std::uint64_t content_length(const httplib::Request& req) {
    std::string text = req.get_header_value("Content-Length");
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Counts a body being received for as long as it is.
class InFlight {
public:
    InFlight(Metrics& metrics, bool counted) : m_metrics(counted ? &metrics : nullptr) {
        if (m_metrics != nullptr) m_metrics->upload_started();
    }
    ~InFlight() {
        if (m_metrics != nullptr) m_metrics->upload_ended();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    Metrics* m_metrics;
};

// Serves one request: credentials first, then the protocol.
class Handlers {
public:
    Handlers(Authenticator& auth, Api& api, Store& store, MemoryBudget& memory, Metrics& metrics,
             const ServeOptions& options, Web* web)
        : m_web(web),
          m_auth(auth),
          m_api(api),
          m_store(store),
          m_memory(memory),
          m_metrics(metrics),
          m_max_body(options.max_body),
          m_zstd(options.zstd),
          m_trusted_proxies(options.trusted_proxies) {}

    void without_body(const httplib::Request& req, httplib::Response& res) {
        // The web page's routes are "/" and "/web/...", apart from the protocol's "/api/v1/...".
        if (m_web != nullptr && Web::takes(req.target)) {
            send_web(m_web->handle(web_request(req)), res);
            return;
        }
        auto verdict = authenticate(req);
        if (!refused(verdict, res)) answer(req, res, Ruta::de(req.target), *verdict->compte, {});
    }

    // Requests that may carry a body get it through a reader, so that credentials are checked
    // before anything is buffered, and so that the size limit also holds for chunked bodies,
    // which the library would otherwise read without bound. A refused or oversized body is
    // still read to its end: left on a kept-alive connection it would be taken for the next
    // request.
    void with_body(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) {
        if (m_web != nullptr && Web::takes(req.target)) {
            web_with_body(req, res, reader);
            return;
        }
        auto verdict = authenticate(req);
        bool accepted = verdict.ok() && verdict->compte.has_value();
        InFlight in_flight(m_metrics, accepted);
        if (accepted && !m_zstd && is_zstd_coded(req)) {
            refuse_coding(req, res, reader);
            return;
        }
        const Ruta ruta = Ruta::de(req.target);
        if (auto videojoc = accepted ? Api::upload_videojoc(req.method, ruta) : std::nullopt) {
            upload(req, res, reader, *verdict->compte, *videojoc);
            return;
        }
        if (auto partida = accepted ? m_api.upload_bytes(req.method, ruta) : std::nullopt) {
            upload_bytes(req, res, reader, *verdict->compte, partida->first, partida->second);
            return;
        }
        std::string body;
        const std::size_t limit = std::min(m_max_body, Api::MAX_COS_EN_MEMORIA);
        // A body announced larger than may be held is only drained, for its 413: neither a
        // share of the budget nor memory goes to what will be refused anyway.
        const bool keep = accepted && !(req.has_header("Content-Length") && !is_chunked(req) &&
                                        content_length(req) > limit);
        // A body held whole is decoded whole too: its share counts both.
        std::optional<MemoryBudget::Share> share =
            keep ? take_share(2 * announced_size(req, limit), req, reader, res)
                 : std::optional<MemoryBudget::Share>();
        if (keep && !share) return;
        // Room for the announced body at once, rather than doubling its way there.
        if (keep) body.reserve(announced_size(req, limit));
        // A compressed body is held decompressed, within the same limit as one sent plain.
        BodyRead read = receive_decoded(req, reader, limit, limit, [&](const char* data, std::size_t length) {
            if (!keep) return true;
            if (!cover(*share, 2 * (body.size() + length))) return false;
            body.append(data, length);
            return true;
        });
        if (refused(verdict, res)) return;
        if (!refused_body(read, res)) answer(req, res, ruta, *verdict->compte, body);
    }

    // A declared length over the limit is refused before a byte of the body is read: the
    // answer closes the connection, so the unread body is never taken for a request.
    bool refuse_declared_oversize(const httplib::Request& req, httplib::Response& res) {
        if (!req.has_header("Content-Length") || content_length(req) <= m_max_body) return false;
        auto verdict = authenticate(req);
        if (!refused(verdict, res)) {
            res.status = 413;
            res.set_content(default_error_text(413), text_type);
        }
        res.set_header("Connection", "close");
        return true;
    }

private:
    PeticioWeb web_request(const httplib::Request& req) const {
        PeticioWeb out;
        out.method = req.method;
        out.target = req.target;
        out.cookie = req.get_header_value("Cookie");
        out.origin = req.get_header_value("Origin");
        out.host = req.get_header_value("Host");
        out.fetch_site = req.get_header_value("Sec-Fetch-Site");
        out.address = client_address(req, m_trusted_proxies);
        return out;
    }

    void send_web(Resposta resposta, httplib::Response& res) {
        if (!resposta.usuari.empty()) current_request.usuari = resposta.usuari;
        current_request.budget_spent = resposta.budget_spent;
        send(std::move(resposta), res);
    }

    // A form is held whole, small as it is; an upload's file goes to the store as it arrives.
    void web_with_body(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) {
        PeticioWeb peticio = web_request(req);
        if (auto videojoc = Web::upload_videojoc(req.method, req.target)) {
            web_upload(req, res, reader, peticio, *videojoc);
            return;
        }
        if (req.is_multipart_form_data()) {
            drain_web(req, reader);
            send_web(Web::bad_form(), res);
            return;
        }
        BodyRead read = receive(req, reader, Web::MAX_FORMULARI, [&](const char* data, std::size_t length) {
            peticio.body.append(data, length);
            return true;
        });
        if (refused_body(read, res)) return;
        send_web(m_web->handle(peticio), res);
    }

    // A multipart body can only be read part by part: the library has no plain reader for it.
    void drain_web(const httplib::Request& req, const httplib::ContentReader& reader) {
        if (!req.is_multipart_form_data()) {
            (void)receive(req, reader, m_max_body, [](const char*, std::size_t) { return true; });
            return;
        }
        (void)reader([](const httplib::MultipartFormData&) { return true; },
                     [](const char*, std::size_t) { return true; });
    }

    // The session is checked before a byte of the body is taken; its fields, the CSRF token
    // among them, once it has all arrived, before anything is stored.
    void web_upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                    const PeticioWeb& peticio, const std::string& videojoc) {
        auto drain = [&] { drain_web(req, reader); };
        Resposta refusal;
        auto sessio = m_web->admet_pujada(peticio, refusal);
        if (!sessio) {
            drain();
            send_web(std::move(refusal), res);
            return;
        }
        current_request.usuari = sessio->nom;
        if (!req.is_multipart_form_data()) {
            drain();
            send_web(Web::bad_form(), res);
            return;
        }
        // No more than one piece of the file is held at once. Without room for it the body is left
        // unread and the connection closed (a multipart body cannot be drained as a plain one).
        auto share =
            m_memory.take(std::min(announced_size(req, m_max_body), MAX_RETINGUT), std::chrono::seconds(5));
        if (!share) {
            busy(res);
            return;
        }
        auto entrant = m_web->begin_contingut();
        if (!entrant) {
            send(Api::store_failed(entrant.error()), res);
            return;
        }
        CampsWeb camps;
        std::string camp_actual;
        std::string nom_fitxer;
        bool en_fitxer = false;
        int fitxers = 0;
        std::size_t bytes_camps = 0;
        bool massa_gran = false;
        std::optional<Error> failed;
        BackgroundSha256 hash;
        const std::size_t max = m_web->max_contingut_size();
        std::size_t received = 0;
        const bool ok = reader(
            [&](const httplib::MultipartFormData& part) {
                camp_actual = part.name;
                en_fitxer = part.name == "fitxer";
                if (en_fitxer) {
                    nom_fitxer = part.filename;
                    ++fitxers;
                }
                return fitxers <= 1;
            },
            [&](const char* data, std::size_t length) {
                received += length;
                if (!en_fitxer) {
                    bytes_camps += length;
                    if (bytes_camps > Web::MAX_FORMULARI) return false;
                    camps[camp_actual].append(data, length);
                    return true;
                }
                if (failed || massa_gran) return true;
                if ((*entrant)->size() + length > max) {
                    massa_gran = true;
                    return true;
                }
                if (!cover(*share, std::min(length, MAX_RETINGUT))) return false;
                const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data),
                                                          length);
                hash.update(bytes);
                if (auto kept = (*entrant)->append(bytes); !kept) failed = kept.take_error();
                return true;
            });
        current_request.bytes_in = received;
        if (!ok || fitxers != 1) {
            res.set_header("Connection", "close");
            send_web(Web::bad_form(), res);
            return;
        }
        if (massa_gran) {
            send(m_api.refuse_too_large(), res);
            return;
        }
        if (failed) {
            send(Api::store_failed(*failed), res);
            return;
        }
        std::string hash_hex = hash.hex();
        if (hash_hex.empty()) {
            send(Api::store_failed(make_error("no s'ha pogut calcular el hash del contingut")), res);
            return;
        }
        send_web(m_web->upload(peticio, *sessio, videojoc, camps, nom_fitxer, **entrant, hash_hex), res);
    }

    Result<Authenticator::Verdict> authenticate(const httplib::Request& req) {
        const std::string authorization = req.get_header_value("Authorization");
        auto verdict = m_auth.authenticate(authorization, client_address(req, m_trusted_proxies));
        // The name a refused login tried goes in its log line, for tools that ban guessers.
        if (verdict && !verdict->compte) {
            if (auto credencials = parse_basic_authorization(authorization))
                current_request.usuari = std::move(credencials->usuari);
        }
        return verdict;
    }

    // True, with the refusal in `res`, unless the credentials name an account.
    static bool refused(const Result<Authenticator::Verdict>& verdict, httplib::Response& res) {
        if (!verdict) {
            write_line("rovak-server: error: " + verdict.error().message + "\n");
            res.status = 500;
            res.set_content("Error intern del servidor.", text_type);
            return true;
        }
        if (verdict->retry_after.count() > 0) {
            // Answered at once rather than held: a held answer would hold a worker, and a crowd
            // of guesses would hold them all.
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(verdict->retry_after).count();
            res.status = 429;
            res.set_header("Retry-After", std::to_string(seconds));
            current_request.budget_spent = verdict->budget_spent;
            res.set_content(
                (verdict->budget_spent
                     ? "El servidor està comprovant altres inicis de sessió: torneu-ho a provar d'aquí a "
                     : "Massa intents d'inici de sessió fallits: torneu-ho a provar d'aquí a ") +
                    std::to_string(seconds) + " s.",
                text_type);
            return true;
        }
        if (!verdict->compte) {
            // Identical for an unknown user and a wrong password, so it tells no names apart.
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"rovak\"");
            res.set_content("Credencials no vàlides.", text_type);
            return true;
        }
        current_request.usuari = verdict->compte->nom;
        return false;
    }

    // An upload is decoded as it arrives, and its bytes go on to the store as they are decoded,
    // so that neither its JSON text nor the save is ever held whole. A body that fails half way
    // (bad JSON, too large, a dropped connection) stores nothing.
    void upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                const Compte& compte, const std::string& videojoc) {
        current_request.usuari = compte.nom;
        // The decoded save is at most half its JSON text (every byte takes a digit and a
        // comma), and no more of it is held than one piece on its way to the store.
        auto share =
            take_share(std::min(announced_size(req, m_max_body) / 2 + 1, MAX_RETINGUT), req, reader, res);
        if (!share) return;
        auto entrant = m_api.begin_contingut();
        if (!entrant) {
            send(Api::store_failed(entrant.error()), res);
            return;
        }
        codec::PartidaContingutDecoder decoder;
        bool decoding = true;
        std::optional<Error> failed;
        // The save is hashed as its bytes are decoded, while the client is still sending.
        BackgroundSha256 hash;
        const std::size_t max_decoded = m_store.max_contingut_size();
        BodyRead read =
            receive_decoded(req, reader, m_max_body, m_max_body, [&](const char* data, std::size_t length) {
                // After an error the decoder only repeats it: the rest of the body is drained.
                if (!decoding || failed) return true;
                if (!cover(*share, std::min(length / 2 + 1, MAX_RETINGUT))) return false;
                decoding = decoder.feed(std::string_view(data, length)).ok();
                const std::span<const std::uint8_t> decoded = decoder.contingut_decoded();
                if (decoding && !decoded.empty()) {
                    hash.update(decoded);
                    // Past the store's largest save, the rest is only checked and counted.
                    if ((*entrant)->size() <= max_decoded) {
                        auto kept = (*entrant)->append(decoded);
                        if (!kept) failed = kept.take_error();
                    }
                    decoder.discard_contingut_decoded();
                }
                return true;
            });
        if (refused_body(read, res)) return;
        if (failed) {
            send(Api::store_failed(*failed), res);
            return;
        }
        const Condicions condicions = condicions_of(req);
        Result<PartidaGuardadaContingutAPI> partida = decoder.finish();
        if (!partida) {
            send(m_api.store_upload(compte.id, videojoc, partida.take_error()), res);
            return;
        }
        std::string hash_hex = hash.hex();
        if (hash_hex.empty()) {
            send(Api::store_failed(make_error("no s'ha pogut calcular el hash del contingut")), res);
            return;
        }
        send(
            m_api.store_upload(compte.id, videojoc, std::move(partida->nom), **entrant, hash_hex, condicions),
            res);
    }

    // A save's bytes alone, as the body of a PUT to its content: nothing to decode, only to hash
    // and hand to the store as they arrive. With X-Rovak-Hash, the client's hash of what it
    // meant to send: a body that hashes otherwise (a file that changed while it was read) is
    // refused, and stores nothing.
    void upload_bytes(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader, const Compte& compte, const std::string& videojoc,
                      const std::string& nom) {
        current_request.usuari = compte.nom;
        std::optional<std::string> expected;
        if (req.has_header(HASH_HEADER)) {
            expected = req.get_header_value(HASH_HEADER);
            if (!is_sha256_hex(*expected)) {
                (void)receive(req, reader, m_max_body, [](const char*, std::size_t) { return true; });
                res.status = 400;
                res.set_content(
                    std::string("Capçalera ") + HASH_HEADER +
                        " no vàlida: ha de ser el SHA-256 del contingut en hexadecimal (64 xifres "
                        "en minúscula).",
                    text_type);
                return;
            }
        }
        auto share = take_share(std::min(announced_size(req, m_max_body), MAX_RETINGUT), req, reader, res);
        if (!share) return;
        auto entrant = m_api.begin_contingut();
        if (!entrant) {
            send(Api::store_failed(entrant.error()), res);
            return;
        }
        BackgroundSha256 hash;
        std::optional<Error> failed;
        // Decompressed, no more than the store keeps is made: past it the answer is the one an
        // upload of that size sent plain gets, however small the compressed body was.
        const std::size_t max_decoded = std::min(m_max_body, m_store.max_contingut_size() + 1);
        BodyRead read =
            receive_decoded(req, reader, m_max_body, max_decoded, [&](const char* data, std::size_t length) {
                if (failed) return true;
                if (!cover(*share, std::min(length, MAX_RETINGUT))) return false;
                const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data),
                                                          length);
                hash.update(bytes);
                auto kept = (*entrant)->append(bytes);
                if (!kept) failed = kept.take_error();
                return true;
            });
        if (read == BodyRead::TooLarge && is_zstd_coded(req) && max_decoded < m_max_body) {
            send(m_api.refuse_too_large(), res);
            return;
        }
        if (refused_body(read, res)) return;
        if (failed) {
            send(Api::store_failed(*failed), res);
            return;
        }
        std::string hash_hex = hash.hex();
        if (hash_hex.empty()) {
            send(Api::store_failed(make_error("no s'ha pogut calcular el hash del contingut")), res);
            return;
        }
        if (expected && *expected != hash_hex) {
            res.status = 400;
            res.set_content("Cos no vàlid: el contingut rebut té el hash " + hash_hex + ", no el que diu " +
                                HASH_HEADER + " (" + *expected +
                                "); no s'ha desat res. Torneu a enviar el fitxer quan ja no canviï.",
                            text_type);
            return;
        }
        send(m_api.store_upload(compte.id, videojoc, nom, **entrant, hash_hex, condicions_of(req)), res);
    }

    // The share of the memory budget a body needs, waiting a little for it; nothing, with the
    // refusal in `res`, when the budget has no room. A refused body of announced length is read
    // and dropped before the answer: a client that sends its whole body before it reads would
    // otherwise find the connection reset under it rather than the answer. Reading it costs no
    // memory.
    std::optional<MemoryBudget::Share> take_share(std::size_t bytes, const httplib::Request& req,
                                                  const httplib::ContentReader& reader,
                                                  httplib::Response& res) {
        if (bytes > m_memory.total()) {
            // Never to be had, however long it waits.
            res.status = 413;
            res.set_header("Connection", "close");
            res.set_content(
                "El cos de la petició no cap a la memòria que el servidor reserva per a les pujades.",
                text_type);
            return std::nullopt;
        }
        auto share = m_memory.take(bytes, std::chrono::seconds(5));
        if (share) return share;
        busy(res);
        if (!is_chunked(req) &&
            receive(req, reader, m_max_body, [](const char*, std::size_t) { return true; }) == BodyRead::Ok)
            res.headers.erase("Connection");
        return std::nullopt;
    }

    // Grows `share` to `needed` bytes, as a body without an announced length grows.
    static bool cover(MemoryBudget::Share& share, std::size_t needed) {
        return needed <= share.bytes() || share.grow(needed - share.bytes());
    }

    // Too many bodies in flight for the memory set aside for them. A body left unread closes the
    // connection, so that it is never taken for a request.
    static void busy(httplib::Response& res) {
        res.status = 503;
        res.set_header("Retry-After", "5");
        res.set_header("Connection", "close");
        res.set_content("El servidor té massa pujades en curs: torneu-ho a provar d'aquí a 5 s.", text_type);
    }

    static bool is_chunked(const httplib::Request& req) {
        return req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    }

    // True, with the answer in `res`, when the body was too large or did not arrive whole.
    static bool refused_body(BodyRead read, httplib::Response& res) {
        if (read == BodyRead::NoMemory) {
            busy(res);
            return true;
        }
        if (read == BodyRead::TooLarge) {
            res.status = 413;
            res.set_content(default_error_text(413), text_type);
            return true;
        }
        if (read == BodyRead::Failed) {
            if (res.status == -1) res.status = 400;
            return true;
        }
        if (read == BodyRead::Corrupt) {
            res.status = 400;
            res.set_content("Cos no vàlid: " + current_request.body_error + ".", text_type);
            return true;
        }
        return false;
    }

    // A body compressed with zstd is handed to `take` decompressed, and its decompressed size is
    // held to `decoded_limit` as it is made: a small body that would grow past it is refused as
    // too large (and drained) without the rest being made. `limit` holds the body as sent, as
    // for any other. Any other body goes to `take` as `receive` hands it.
    template <typename Take>
    BodyRead receive_decoded(const httplib::Request& req, const httplib::ContentReader& reader,
                             std::size_t limit, std::size_t decoded_limit, Take&& take) {
        if (!is_zstd_coded(req)) return receive(req, reader, limit, take);
        codec::ZstdDecoder decoder(decoded_limit);
        bool no_memory = false;
        auto pass_on = [&](std::span<const std::uint8_t> piece) {
            no_memory = !take(reinterpret_cast<const char*>(piece.data()), piece.size());
            return !no_memory;
        };
        BodyRead read = receive(req, reader, limit, [&](const char* data, std::size_t length) {
            // After a failure the rest is only drained.
            if (decoder.fallada() == codec::ZstdDecoder::Fallada::Cap)
                (void)decoder.feed(std::string_view(data, length), pass_on);
            return !no_memory;
        });
        if (read != BodyRead::Ok) return read;
        Result<void> finished = decoder.finish();
        if (decoder.fallada() == codec::ZstdDecoder::Fallada::MassaGran) return BodyRead::TooLarge;
        if (finished.ok()) return BodyRead::Ok;
        current_request.body_error = finished.error().message;
        return BodyRead::Corrupt;
    }

    // A body compressed with a coding this server was told not to speak: read to its end, so
    // that it is never taken for the next request, and refused.
    void refuse_coding(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) {
        BodyRead read = receive(req, reader, m_max_body, [](const char*, std::size_t) { return true; });
        if (refused_body(read, res)) return;
        res.status = 415;
        res.set_content("Aquest servidor no accepta cossos comprimits amb zstd: envieu-los sense comprimir.",
                        text_type);
    }

    // Hands the body to `take` piece by piece, up to the size limit; past it, only drains it,
    // so that it is never taken for the next request on a kept-alive connection. `take` returns
    // false when the memory budget has no room for the piece: reading then stops.
    template <typename Take>
    BodyRead receive(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit,
                     Take&& take) {
        // Without either header a request has no body; asking the reader for one would wait
        // for the connection to close.
        if (!is_chunked(req) && !req.has_header("Content-Length")) return BodyRead::Ok;
        std::size_t received = 0;
        bool too_large = false;
        bool no_memory = false;
        bool ok = reader([&](const char* data, std::size_t length) {
            received += length;
            if (too_large) return true;
            if (received > limit) {
                too_large = true;
                return true;
            }
            // Out of memory for it, the body is not read further: its answer closes the connection.
            no_memory = !take(data, length);
            return !no_memory;
        });
        current_request.bytes_in = received;
        if (no_memory) return BodyRead::NoMemory;
        // The library refuses a Content-Length over the limit itself, with 413 already set.
        if (!ok) return limit < content_length(req) ? BodyRead::TooLarge : BodyRead::Failed;
        return too_large ? BodyRead::TooLarge : BodyRead::Ok;
    }

    // What the request's If-Match and If-None-Match ask of the save it writes.
    static Condicions condicions_of(const httplib::Request& req) {
        return parse_condicions(header_lines(req, "If-Match"), header_lines(req, "If-None-Match"));
    }

    // The body's announced length, up to `limit`: 0 when it announces none (chunked).
    static std::size_t announced_size(const httplib::Request& req, std::size_t limit) {
        if (is_chunked(req) || !req.has_header("Content-Length")) return 0;
        return static_cast<std::size_t>(std::min<std::uint64_t>(content_length(req), limit));
    }

    // Every line of a header the request repeats.
    static std::vector<std::string_view> header_lines(const httplib::Request& req, const char* name) {
        std::vector<std::string_view> lines;
        auto [begin, end] = req.headers.equal_range(name);
        for (auto it = begin; it != end; ++it) lines.emplace_back(it->second);
        return lines;
    }

    void answer(const httplib::Request& req, httplib::Response& res, const Ruta& ruta, const Compte& compte,
                std::string_view body) {
        const Condicions condicions = condicions_of(req);
        const bool bytes_alone =
            req.get_header_value("Accept").find("application/octet-stream") != std::string::npos;
        const bool compress = m_zstd && codec::accepts_zstd(req.get_header_value("Accept-Encoding"));
        send(m_api.handle(req.method, ruta, compte.id, body, condicions, bytes_alone), res, compress);
    }

    // `compress`: the client accepts answers compressed with zstd; a body that shrinks goes so.
    static void send(Resposta resposta, httplib::Response& res, bool compress = false) {
        if (!resposta.detail.empty()) write_line("rovak-server: error: " + resposta.detail + "\n");
        res.status = resposta.status;
        if (!resposta.allow.empty()) res.set_header("Allow", resposta.allow);
        for (const auto& [name, value] : resposta.headers) res.set_header(name, value);
        if (resposta.status == 204) return;
        if (resposta.contingut) {
            std::shared_ptr<ContingutAnswer> contingut = std::move(resposta.contingut);
            if (compress) {
                res.set_header("Vary", "Accept-Encoding");
                if (contingut->compress())
                    res.set_header("Content-Encoding", std::string(codec::ZSTD_CODING));
            }
            const std::size_t size = contingut->size();
            current_request.bytes_out = size;
            // An empty save's bytes are an empty body of stated length: a provider of nothing
            // would leave the answer without one, and the connection unusable.
            if (size == 0) {
                res.set_content("", resposta.content_type);
                return;
            }
            // One piece for the whole answer, big enough to keep the socket busy and small
            // enough to stay a constant; not a new one for every call.
            auto piece = std::make_shared<std::vector<char>>(64 * 1024);
            res.set_content_provider(size, resposta.content_type,
                                     [contingut, piece](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         std::size_t n = contingut->write(piece->data(), piece->size());
                                         return n > 0 && sink.write(piece->data(), n);
                                     });
            return;
        }
        if (compress) {
            res.set_header("Vary", "Accept-Encoding");
            if (std::optional<std::string> compressed = codec::compress_if_smaller(resposta.body)) {
                resposta.body = std::move(*compressed);
                res.set_header("Content-Encoding", std::string(codec::ZSTD_CODING));
            }
        }
        res.body = std::move(resposta.body);
        res.set_header("Content-Type", resposta.content_type);
    }

    Web* m_web;  // nothing: the page is not served
    Authenticator& m_auth;
    Api& m_api;
    Store& m_store;
    MemoryBudget& m_memory;
    Metrics& m_metrics;
    std::size_t m_max_body;
    bool m_zstd;
    std::vector<std::string> m_trusted_proxies;
};

void configure(httplib::Server& server, const ServeOptions& options, Handlers& handlers, Metrics& metrics) {
    // The library's default also sets SO_REUSEPORT, which would let a second server share the
    // port silently instead of failing to start.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(options.idle_timeout_s);
    server.set_payload_max_length(options.max_body);

    server.set_pre_routing_handler([&handlers](const httplib::Request& req, httplib::Response& res) {
        current_request = RequestLog{};
        current_request.start = Clock::now();
        DeadlineServer::headers_received();
        if (handlers.refuse_declared_oversize(req, res)) return httplib::Server::HandlerResponse::Handled;
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Every path reaches the handlers, and the protocol routes on the still-encoded target.
    const std::string any = "[\\s\\S]*";
    auto plain = [&handlers](const httplib::Request& req, httplib::Response& res) {
        handlers.without_body(req, res);
    };
    auto bodied = [&handlers](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { handlers.with_body(req, res, reader); };
    server.Get(any, plain);
    server.Options(any, plain);
    server.Post(any, plain);
    server.Put(any, plain);
    server.Patch(any, plain);
    server.Delete(any, plain);
    server.Post(any, bodied);
    server.Put(any, bodied);
    server.Patch(any, bodied);
    server.Delete(any, bodied);

    std::string extensions = options.zstd ? EXTENSIONS : EXTENSIONS_WITHOUT_ZSTD;
    if (options.subcarpetes) extensions += std::string(", ") + EXTENSIO_SUBCARPETES;
    server.set_post_routing_handler([extensions](const httplib::Request&, httplib::Response& res) {
        res.set_header(EXTENSIONS_HEADER, extensions);
    });

    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) res.set_content(default_error_text(res.status), text_type);
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("Error intern del servidor.", text_type);
    });
    server.set_logger([&options, &metrics](const httplib::Request& req, const httplib::Response& res) {
        double seconds = 0;
        if (current_request.start)
            seconds = std::chrono::duration<double>(Clock::now() - *current_request.start).count();
        metrics.request(req.target, res.status, current_request.bytes_in,
                        res.body.empty() ? current_request.bytes_out : res.body.size(), seconds);
        log_request(req, res, client_address(req, options.trusted_proxies));
    });
}

// Password derivations take the processor whole: half the cores go to checking new logins, so
// that the other half and all but one worker are left to everyone else. Two at least, so that
// one address block can never hold them all.
std::size_t new_login_checks(const ServeOptions& options) {
    if (options.new_login_checks >= 0) return static_cast<std::size_t>(options.new_login_checks);
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t workers = options.threads > 0 ? options.threads : DeadlineServer::default_threads();
    return std::max<std::size_t>(2, std::min(cores / 2, workers - 1));
}

}  // namespace

int serve(const ServeOptions& options) {
    // Checked first, so that a mistake in them touches no database.
    std::shared_ptr<TlsContext> tls;
    if (!options.tls_cert.empty() || !options.tls_key.empty()) {
        if (options.tls_cert.empty() || options.tls_key.empty()) {
            std::fprintf(stderr, "rovak-server: cal donar --tls-cert i --tls-key alhora\n");
            return 1;
        }
        auto loaded = TlsContext::load(options.tls_cert, options.tls_key);
        if (!loaded) {
            std::fprintf(stderr, "rovak-server: %s\n", loaded.error().message.c_str());
            return 1;
        }
        tls = *loaded;
    }
    std::string db_path = options.db_path;
    if (db_path.empty()) {
        auto found = default_db_path();
        if (!found) {
            std::fprintf(stderr, "rovak-server: %s\n", found.error().message.c_str());
            return 1;
        }
        db_path = *found;
    }
    auto store = Store::open(db_path);
    if (!store) {
        std::fprintf(stderr, "rovak-server: %s\n", store.error().message.c_str());
        return 1;
    }
    (*store)->set_versions_per_partida(options.versions_per_partida);
    (*store)->set_quota_per_defecte(options.quota);
    LoginThrottle::Policy throttle;
    throttle.first_delay = std::chrono::milliseconds(options.failed_login_delay_ms);
    throttle.max_delay = throttle.first_delay * 16;
    throttle.new_checks = new_login_checks(options);
    auto auth = Authenticator::create(**store, options.pbkdf2_iterations, throttle);
    if (!auth) {
        std::fprintf(stderr, "rovak-server: %s\n", auth.error().message.c_str());
        return 1;
    }
    Api api(**store, options.subcarpetes);
    DeadlineServer::Limits limits;
    limits.header_timeout = std::chrono::seconds(options.header_timeout_s);
    limits.stall_timeout = std::chrono::seconds(options.stall_timeout_s);
    limits.idle_timeout = std::chrono::seconds(options.idle_timeout_s);
    limits.threads = options.threads;
    DeadlineServer server(limits, tls);
    MemoryBudget memory(options.upload_memory);
    Metrics metrics;
    std::optional<Web> web;
    if (options.web)
        web.emplace(**store, **auth, std::chrono::seconds(options.web_session_s), tls != nullptr);
    Handlers handlers(**auth, api, **store, memory, metrics, options, web ? &*web : nullptr);
    configure(server, options, handlers, metrics);
    // The metrics have a listener of their own, meant for an internal address: the protocol's
    // port never serves them.
    httplib::Server metrics_server;
    metrics_server.Get("/metrics", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(metrics.text(memory.in_use()), "text/plain; version=0.0.4; charset=utf-8");
    });
    const bool serve_metrics = options.metrics_port >= 0;
    int metrics_port = -1;
    if (serve_metrics) {
        metrics_port = options.metrics_port == 0 ? metrics_server.bind_to_any_port(options.metrics_host)
                       : metrics_server.bind_to_port(options.metrics_host, options.metrics_port)
                           ? options.metrics_port
                           : -1;
        if (metrics_port <= 0) {
            const int saved_errno = errno;
            std::fprintf(
                stderr, "rovak-server: no es poden servir les mètriques a %s: %s\n",
                address_text(options.metrics_host, options.metrics_port).c_str(),
                listen_failure(options.metrics_host, options.metrics_port, saved_errno, "--metrics-listen")
                    .c_str());
            return 1;
        }
    }
    Health health(**store);
    server.set_side_route({Health::takes, [&health](std::string_view method, std::string_view) {
                               return health.answer(method);
                           }});

    ShutdownOnSignal shutdown(server, **store, health, std::chrono::seconds(options.drain_s));
    ThrottleSharing sharing(**auth, **store);
    std::thread metrics_thread;
    if (serve_metrics)
        metrics_thread = std::thread([&metrics_server] { metrics_server.listen_after_bind(); });
    struct StopMetrics {
        httplib::Server& server;
        std::thread& thread;
        ~StopMetrics() {
            if (!thread.joinable()) return;
            // A stop before its loop has begun would be lost.
            for (int i = 0; i < 5000 && !server.is_running(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            server.stop();
            thread.join();
        }
    } stop_metrics{metrics_server, metrics_thread};
    int port = server.bind_listening(options.host, options.port);
    if (port <= 0) {
        const int saved_errno = errno;
        std::fprintf(stderr, "rovak-server: no es pot escoltar a %s: %s\n",
                     address_text(options.host, options.port).c_str(),
                     listen_failure(options.host, options.port, saved_errno, "--listen").c_str());
        return 1;
    }
    shutdown.bound();
    std::fprintf(stderr, "rovak-server: base de dades %s\n", db_per_mostrar(db_path).c_str());
    if (tls) std::fprintf(stderr, "rovak-server: HTTPS amb el certificat %s\n", options.tls_cert.c_str());
    if (serve_metrics)
        std::fprintf(stderr, "rovak-server: mètriques a http://%s/metrics\n",
                     address_text(options.metrics_host, metrics_port).c_str());
    if (!options.port_file.empty()) {
        auto written = write_file_durably(options.port_file, std::to_string(port) + "\n", 0644);
        if (!written) {
            std::fprintf(stderr, "rovak-server: no es pot escriure el port a %s: %s\n",
                         options.port_file.c_str(), written.error().message.c_str());
            return 1;
        }
    }
    std::printf("rovak-server: escoltant a %s\n", address_text(options.host, port).c_str());
    std::fflush(stdout);

    bool listened = server.listen_after_bind();
    if (shutdown.signalled()) std::fprintf(stderr, "rovak-server: aturat\n");
    return listened || shutdown.signalled() ? 0 : 1;
}

}  // namespace rovak::server
