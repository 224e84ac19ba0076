/*
 * Sorts each answered request into counters and writes them out as one page for a scraper. request
 * reduces the target to one of route_of's fixed names, then updates the counts under m_mutex; text
 * reads them under the same lock, so the totals on a page agree with each other. The gauge of
 * uploads is an atomic, changed without that lock.
 */
#include "rk_server/metrics.h"

#include <cstdio>

namespace rovak::server {

// Each return is a string literal, not a piece of target, so the view outlives the request.
std::string_view Metrics::route_of(std::string_view target) {
    // Without a query, find gives npos and substr keeps the whole target.
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/healthz") return "healthz";
    // The account owners' page, one route whatever it shows: its paths hold names too.
    if (path == "/" || path == "/web" || path.starts_with("/web/")) return "web";
    constexpr std::string_view prefix = "/api/v1/";
    if (!path.starts_with(prefix)) return "other";
    path.remove_prefix(prefix.size());
    // The route is told by the number of segments and the fixed ones among them; names are
    // never part of it.
    std::array<std::string_view, 8> segments{};
    // Counting stops at eight segments, and a longer path is judged by its first ones. A trailing
    // slash adds an empty segment, so "videojocs/" counts two.
    std::size_t count = 0;
    while (count < segments.size()) {
        auto slash = path.find('/');
        segments[count++] = path.substr(0, slash);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (count == 1)
        return segments[0] == "test" ? "test" : segments[0] == "videojocs" ? "videojocs" : "other";
    if (segments[0] != "videojocs") return "other";
    if (count == 2) return "videojoc";
    if (count == 3) {
        if (segments[2] == "partides") return "partides";
        if (segments[2] == "lot") return "lot";
        if (segments[2] == "continguts") return "continguts";
        if (segments[2] == "versions") return "versions";
        return "other";
    }
    if (count == 4) return "partida";
    // Five segments or more reach this point, so index 4 is filled:
    // "videojocs/a/partides/b/versions/3" has six and counts as "versions".
    if (segments[4] == "contingut") return "contingut";
    if (segments[4] == "versions") return "versions";
    return "other";
}

void Metrics::request(std::string_view target, int status, std::size_t bytes_in, std::size_t bytes_out,
                      double seconds) {
    // Built before the lock is taken, so that copying the name holds up no other thread.
    std::string route(route_of(target));
    std::lock_guard lock(m_mutex);
    // A new pair starts from zero, so a series appears with its first request.
    ++m_requests[{std::move(route), status}];
    // Only the login throttle answers 429, and only refused credentials 401.
    if (status == 401) ++m_logins_failed;
    if (status == 429) ++m_logins_throttled;
    if (status == 500) ++m_store_errors;
    // Finds the first bound not below the time: 0.03 s passes 0.005, 0.01 and 0.025 and lands in
    // slot 3, whose bound is 0.05. A time equal to a bound stays in its slot, as the "le" label
    // promises, and one above 30 s lands in the extra slot 12.
    std::size_t bucket = 0;
    while (bucket < buckets.size() && seconds > buckets[bucket]) ++bucket;
    ++m_latency[bucket];
    m_latency_sum += seconds;
    ++m_latency_count;
    m_bytes_in += bytes_in;
    m_bytes_out += bytes_out;
}

std::string Metrics::text(std::size_t upload_memory_bytes) {
    std::string out;
    auto line = [&out](const std::string& text) { out += text + "\n"; };
    // Writes the bounds in short form: 0.005 stays "0.005", where std::to_string would give
    // "0.005000".
    auto number = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.6g", value);
        return std::string(text);
    };
    std::lock_guard lock(m_mutex);
    line("# HELP rovak_requests_total Requests answered, by route and status.");
    line("# TYPE rovak_requests_total counter");
    // Route names come from route_of's literals, so the label needs no escaping.
    for (const auto& [key, count] : m_requests)
        line("rovak_requests_total{route=\"" + key.first + "\",status=\"" + std::to_string(key.second) +
             "\"} " + std::to_string(count));
    line("# HELP rovak_request_bytes_total Bytes of request bodies received.");
    line("# TYPE rovak_request_bytes_total counter");
    line("rovak_request_bytes_total " + std::to_string(m_bytes_in));
    line("# HELP rovak_response_bytes_total Bytes of answer bodies sent.");
    line("# TYPE rovak_response_bytes_total counter");
    line("rovak_response_bytes_total " + std::to_string(m_bytes_out));
    line("# HELP rovak_request_duration_seconds Time from a request's headers to its answer.");
    line("# TYPE rovak_request_duration_seconds histogram");
    // Each request sits in one slot of m_latency, but the format wants running totals: slots
    // holding 2, 1, 0 are written as 2, 3, 3.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        cumulative += m_latency[i];
        line("rovak_request_duration_seconds_bucket{le=\"" + number(buckets[i]) + "\"} " +
             std::to_string(cumulative));
    }
    // Adding the slot past the last bound makes this total equal m_latency_count.
    cumulative += m_latency[buckets.size()];
    line("rovak_request_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(cumulative));
    line("rovak_request_duration_seconds_sum " + number(m_latency_sum));
    line("rovak_request_duration_seconds_count " + std::to_string(m_latency_count));
    line("# HELP rovak_logins_failed_total Logins refused for a wrong name or password.");
    line("# TYPE rovak_logins_failed_total counter");
    line("rovak_logins_failed_total " + std::to_string(m_logins_failed.load()));
    line("# HELP rovak_logins_throttled_total Logins turned away unchecked by the login throttle (429).");
    line("# TYPE rovak_logins_throttled_total counter");
    line("rovak_logins_throttled_total " + std::to_string(m_logins_throttled.load()));
    line("# HELP rovak_store_errors_total Requests the database failed.");
    line("# TYPE rovak_store_errors_total counter");
    line("rovak_store_errors_total " + std::to_string(m_store_errors.load()));
    line("# HELP rovak_uploads_in_flight Requests whose bodies are being received.");
    line("# TYPE rovak_uploads_in_flight gauge");
    line("rovak_uploads_in_flight " + std::to_string(m_uploads_in_flight.load()));
    line("# HELP rovak_upload_memory_bytes Memory the bodies in flight hold, of --upload-memory.");
    line("# TYPE rovak_upload_memory_bytes gauge");
    line("rovak_upload_memory_bytes " + std::to_string(upload_memory_bytes));
    return out;
}

}  // namespace rovak::server
