#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace rovak::server {

// What an operator watches a server by, counted as requests are answered and written out in
// Prometheus's text format. Counting never waits on anything but a short lock.
class Metrics {
public:
    // The route of a request target, from a short fixed list, so that the number of series
    // stays bounded whatever paths clients send.
    static std::string_view route_of(std::string_view target);

    // One answered request. Its status also counts failed logins (401), throttled ones (429)
    // and store errors (500, which a failing database gives).
    void request(std::string_view target, int status, std::size_t bytes_in, std::size_t bytes_out,
                 double seconds);
    void upload_started() { ++m_uploads_in_flight; }
    void upload_ended() { --m_uploads_in_flight; }

    // Every metric, in the Prometheus text exposition format; `upload_memory_bytes` is the
    // memory the bodies in flight hold now.
    std::string text(std::size_t upload_memory_bytes);

private:
    static constexpr std::array<double, 12> buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                       0.5,   1,    2.5,   5,    10,  30};

    std::mutex m_mutex;
    std::map<std::pair<std::string, int>, std::uint64_t> m_requests;  // by route and status
    std::array<std::uint64_t, buckets.size() + 1> m_latency{};        // the last is +Inf
    double m_latency_sum = 0;
    std::uint64_t m_latency_count = 0;
    std::uint64_t m_bytes_in = 0;
    std::uint64_t m_bytes_out = 0;
    std::atomic<std::uint64_t> m_logins_failed = 0;
    std::atomic<std::uint64_t> m_logins_throttled = 0;
    std::atomic<std::uint64_t> m_store_errors = 0;
    std::atomic<std::int64_t> m_uploads_in_flight = 0;
};

}  // namespace rovak::server
