#include "rk_server/contingut_answer.h"

#include <algorithm>
#include <cstring>

#include "protocol/json_codec.h"
#include "protocol/zstd_codec.h"

namespace rovak::server {

ContingutAnswer::ContingutAnswer(std::string_view nom, Contingut contingut, bool bytes_alone)
    : m_contingut(std::move(contingut)), m_encoder(m_contingut), m_bytes_alone(bytes_alone) {
    if (m_bytes_alone) {
        m_size = m_contingut.size();
        return;
    }
    m_head = "{\"nom\":";
    codec::encode_string(nom, m_head);
    m_head += ",\"contingut\":";
    m_size = m_head.size() + codec::contingut_json_size(m_contingut) + 1;
}

bool ContingutAnswer::compress() {
    if (!m_bytes_alone || m_bytes_sent > 0 || m_compressed) return m_compressed.has_value();
    m_compressed = codec::compress_if_smaller(m_contingut);
    if (!m_compressed) return false;
    m_size = m_compressed->size();
    m_contingut = Contingut();
    m_encoder = codec::ContingutEncoder(m_contingut);
    return true;
}

std::size_t ContingutAnswer::write(char* buffer, std::size_t capacity) {
    if (m_compressed) {
        const std::size_t n = std::min(capacity, m_compressed->size() - m_bytes_sent);
        std::memcpy(buffer, m_compressed->data() + m_bytes_sent, n);
        m_bytes_sent += n;
        return n;
    }
    if (m_bytes_alone) {
        const std::size_t n = std::min(capacity, m_contingut.size() - m_bytes_sent);
        std::memcpy(buffer, m_contingut.data() + m_bytes_sent, n);
        m_bytes_sent += n;
        return n;
    }
    std::size_t written = 0;
    if (m_head_sent < m_head.size()) {
        written = std::min(capacity, m_head.size() - m_head_sent);
        std::memcpy(buffer, m_head.data() + m_head_sent, written);
        m_head_sent += written;
    }
    if (m_head_sent == m_head.size() && written < capacity)
        written += m_encoder.write(buffer + written, capacity - written);
    if (m_encoder.finished() && !m_closed && written < capacity) {
        buffer[written++] = '}';
        m_closed = true;
    }
    return written;
}

}  // namespace rovak::server
