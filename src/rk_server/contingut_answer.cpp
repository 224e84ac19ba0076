/*
 * Produces the body of a content answer in one of three forms: JSON text, raw bytes or a single
 * zstd frame. `make` fixes the form and the exact length, `compress` may switch raw bytes to zstd
 * before sending starts, and `write` is then called until it returns 0. For JSON, `write` drains
 * m_text and has next_piece refill it, so at most about one piece of text is in memory.
 */
#include "rk_server/contingut_answer.h"

#include <algorithm>
#include <cstring>

#include "protocol/json_codec.h"
#include "protocol/zstd_codec.h"

namespace rovak::server {
namespace {

// The save is read and made into text this much at a time.
constexpr std::size_t piece_size = std::size_t{256} << 10;

}  // namespace

Result<std::shared_ptr<ContingutAnswer>> ContingutAnswer::make(std::string_view nom,
                                                               std::unique_ptr<LectorContingut> lector,
                                                               bool bytes_alone) {
    std::shared_ptr<ContingutAnswer> out(new ContingutAnswer(std::move(lector), bytes_alone));
    const std::uint64_t total = out->m_lector->size();
    if (bytes_alone) {
        out->m_size = static_cast<std::size_t>(total);
        return out;
    }
    out->m_text = "{\"nom\":";
    codec::encode_string(nom, out->m_text);
    out->m_text += ",\"contingut\":";
    // The array's length: '[', then per byte its digits and the ',' or ']' after it.
    std::size_t array = 2;
    // An empty save keeps the length 2 of "[]". Otherwise the count starts with '[' and two
    // characters per byte, one digit and one separator.
    if (total > 0) {
        array = 1 + 2 * static_cast<std::size_t>(total);
        Contingut piece(static_cast<std::size_t>(std::min<std::uint64_t>(total, piece_size)));
        for (std::uint64_t at = 0; at < total;) {
            RK_TRY_ASSIGN(std::size_t n, out->m_lector->read(at, piece));
            if (n == 0) return make_error("Error de la base de dades: el contingut s'acaba abans d'hora.");
            const std::span<const std::uint8_t> read(piece.data(), n);
            // Adds just the digits beyond the first of each byte. For bytes 7 and 255 the count
            // starts at 5, the piece's text "[7,255]" measures 7, and 7 - 1 - 4 adds 2, giving 7.
            array += codec::contingut_json_size(read) - 1 - 2 * n;
            at += n;
        }
    }
    out->m_size = out->m_text.size() + array + 1;
    if (total == 0) {
        out->m_text += "[]}";
        out->m_closed = true;
    }
    return out;
}

bool ContingutAnswer::compress() {
    // A repeated call repeats the first success. Once bytes have been sent the form can no longer
    // change, since m_size would no longer match.
    if (!m_bytes_alone || m_read > 0 || m_compressed) return m_compressed.has_value();
    if (m_lector->size() > MAX_COMPRIMIT) return false;
    auto whole = read_all(*m_lector);
    if (!whole) return false;
    m_compressed = codec::compress_if_smaller(*whole);
    if (!m_compressed) return false;
    m_size = m_compressed->size();
    return true;
}

bool ContingutAnswer::next_piece() {
    const std::uint64_t total = m_lector->size();
    m_piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(total - m_read, piece_size)));
    std::size_t filled = 0;
    // The reader may return less than was asked for, so reading goes on until the piece is full;
    // m_read moves only after that.
    while (filled < m_piece.size()) {
        auto n = m_lector->read(m_read + filled, std::span<std::uint8_t>(m_piece).subspan(filled));
        if (!n || *n == 0) return false;
        filled += *n;
    }
    const bool first = m_read == 0;
    m_read += filled;
    const bool last = m_read == total;
    // The piece's own array, less the '[' of all but the first and with a ',' for the ']' of
    // all but the last: the pieces then join into the save's one array.
    codec::ContingutEncoder encoder(m_piece);
    const std::size_t start = m_text.size();
    m_text.resize(start + codec::contingut_json_size(m_piece));
    std::size_t written = 0;
    while (std::size_t n = encoder.write(m_text.data() + start + written, m_text.size() - start - written))
        written += n;
    m_text.resize(start + written);
    // The pieces [1,2] and [3] become "[1,2," and "3]". This needs the encoder's text to end in
    // ']', which the comma replaces without changing the length.
    if (!last) m_text.back() = ',';
    if (!first) m_text.erase(start, 1);
    if (last) {
        m_text += '}';
        m_closed = true;
    }
    return true;
}

std::size_t ContingutAnswer::write(char* buffer, std::size_t capacity) {
    if (m_compressed) {
        const std::size_t n = std::min(capacity, m_compressed->size() - m_compressed_sent);
        std::memcpy(buffer, m_compressed->data() + m_compressed_sent, n);
        m_compressed_sent += n;
        return n;
    }
    if (m_bytes_alone) {
        if (m_read >= m_lector->size()) return 0;
        auto n = m_lector->read(m_read,
                                std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), capacity));
        if (!n) return 0;
        m_read += *n;
        return *n;
    }
    std::size_t written = 0;
    while (written < capacity) {
        // The head made by `make` is sent first, and the buffer is emptied before next_piece
        // appends to it.
        if (m_text_sent == m_text.size()) {
            if (m_closed) break;
            m_text.clear();
            m_text_sent = 0;
            if (!next_piece()) break;
        }
        const std::size_t n = std::min(capacity - written, m_text.size() - m_text_sent);
        std::memcpy(buffer + written, m_text.data() + m_text_sent, n);
        m_text_sent += n;
        written += n;
    }
    return written;
}

}  // namespace rovak::server
