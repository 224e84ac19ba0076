#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace rovak::test {

// Stands between one client and a real rovak-server on 127.0.0.1 and forwards every request
// unchanged, headers included. On request it holds the next request of one method before it
// reaches the server, until the test releases it: the client has then listed and decided, and
// the test can change the server under it, so a race happens every time rather than by luck.
class GatedProxy {
public:
    explicit GatedProxy(int server_port);
    ~GatedProxy();
    GatedProxy(const GatedProxy&) = delete;
    GatedProxy& operator=(const GatedProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // The next request with this method ("POST", "DELETE") waits at the gate.
    void hold_next(const std::string& method);
    // Returns once a request waits at the gate; false if none came within a minute.
    bool wait_until_held();
    // Lets the waiting request through to the server.
    void release();

private:
    void forward(const httplib::Request& req, httplib::Response& res);
    void gate(const std::string& method);

    int m_server_port;
    httplib::Server m_http;
    int m_port = 0;
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_hold_method;
    bool m_held = false;
    bool m_released = false;
};

}  // namespace rovak::test
