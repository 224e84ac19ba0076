/*
 * Relays HTTP between a client and a server on this machine, and can stop one chosen request
 * before it is sent on. The constructor starts the listener on its own thread; its handlers run
 * forward(), which passes gate() first and then replays the request through a fresh client. The
 * test thread calls hold_next(), then wait_until_held(), then release(), and shares the method
 * name and two flags with the handlers under one mutex.
 */
#include "gated_proxy.h"

#include <chrono>

namespace rovak::test {

GatedProxy::GatedProxy(int server_port) : m_server_port(server_port) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { forward(req, res); };
    const std::string any = "[\\s\\S]*";
    m_http.Get(any, handler);
    m_http.Post(any, handler);
    m_http.Put(any, handler);
    m_http.Delete(any, handler);
    m_port = m_http.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_http.listen_after_bind(); });
    while (!m_http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

GatedProxy::~GatedProxy() {
    // A handler still waiting in gate() would keep the server from finishing, and the join below
    // would then block.
    release();
    m_http.stop();
    m_thread.join();
}

void GatedProxy::hold_next(const std::string& method) {
    std::lock_guard lock(m_mutex);
    m_hold_method = method;
    m_held = false;
    m_released = false;
}

bool GatedProxy::wait_until_held() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::minutes(1), [this] { return m_held; });
}

void GatedProxy::release() {
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }
    m_changed.notify_all();
}

void GatedProxy::gate(const std::string& method) {
    std::unique_lock lock(m_mutex);
    if (method != m_hold_method) return;
    // Cleared before waiting, so a later request with the same method passes while this one is
    // held; the wait gives up the mutex meanwhile.
    m_hold_method.clear();
    m_held = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
}

void GatedProxy::forward(const httplib::Request& req, httplib::Response& res) {
    gate(req.method);
    httplib::Client server("127.0.0.1", m_server_port);
    // req.target is already percent-encoded; encoding it again would turn %20 into %2520.
    server.set_url_encode(false);
    httplib::Headers headers;
    for (const char* name : {"Authorization", "If-Match", "If-None-Match", "Accept"}) {
        if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
    }
    auto send = [&]() -> httplib::Result {
        if (req.method == "GET") return server.Get(req.target, headers);
        if (req.method == "POST")
            return server.Post(req.target, headers, req.body, req.get_header_value("Content-Type"));
        if (req.method == "PUT")
            return server.Put(req.target, headers, req.body, req.get_header_value("Content-Type"));
        return server.Delete(req.target, headers);
    };
    httplib::Result answer = send();
    if (!answer) {
        res.status = 502;
        return;
    }
    res.status = answer->status;
    for (const auto& [name, value] : answer->headers) {
        if (name.starts_with("X-Rovak-")) res.set_header(name, value);
    }
    res.set_content(answer->body, answer->get_header_value("Content-Type"));
}

}  // namespace rovak::test
