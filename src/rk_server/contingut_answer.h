#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "protocol/contingut_codec.h"
#include "protocol/records.h"

namespace rovak::server {

// The answer to a content request, made piece by piece as it is sent: its JSON text (up to
// four bytes per byte of the save) is never held whole, and the store is not held while it is
// made. Or, when asked for, the bytes alone.
class ContingutAnswer {
public:
    // `bytes_alone`: the save's bytes as they are, for a client that asked for them so
    // (Accept: application/octet-stream), in place of the JSON record.
    ContingutAnswer(std::string_view nom, Contingut contingut, bool bytes_alone = false);
    ContingutAnswer(const ContingutAnswer&) = delete;
    ContingutAnswer& operator=(const ContingutAnswer&) = delete;

    // Of the bytes alone: sends them as one zstd frame from now on when that shrinks them, and
    // says so. The JSON record stays as it is (false).
    bool compress();

    // The length of the whole text, known before its first byte.
    std::size_t size() const { return m_size; }
    // Writes up to `capacity` further bytes of the text; 0 once all of it is written.
    std::size_t write(char* buffer, std::size_t capacity);

private:
    Contingut m_contingut;
    std::string m_head;  // {"nom":"...","contingut":
    std::size_t m_head_sent = 0;
    codec::ContingutEncoder m_encoder;
    bool m_closed = false;
    std::size_t m_size = 0;
    bool m_bytes_alone = false;
    std::size_t m_bytes_sent = 0;
    // The bytes as sent, once compressed; the save itself is then let go.
    std::optional<std::string> m_compressed;
};

}  // namespace rovak::server
