#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "protocol/contingut_codec.h"
#include "protocol/records.h"
#include "rk_server/store.h"

namespace rovak::server {

// The answer to a content request, made piece by piece as it is sent, from the store's content
// read a piece at a time: neither the save nor its JSON text (up to four bytes per byte of the
// save) is ever held whole, and the store is not held while it is made. Or, when asked for, the
// bytes alone.
class ContingutAnswer {
public:
    // `bytes_alone`: the save's bytes as they are, for a client that asked for them so
    // (Accept: application/octet-stream), in place of the JSON record. Reads the content once
    // to measure the JSON text.
    static Result<std::shared_ptr<ContingutAnswer>> make(std::string_view nom,
                                                         std::unique_ptr<LectorContingut> lector,
                                                         bool bytes_alone = false);
    ContingutAnswer(const ContingutAnswer&) = delete;
    ContingutAnswer& operator=(const ContingutAnswer&) = delete;

    // Of the bytes alone of a save small enough to be held: sends them as one zstd frame from
    // now on when that shrinks them, and says so. A larger save, and the JSON record, go as
    // they are (false): a save is mostly packed data already, which compressing as it streams
    // would slow down more than it shrinks.
    bool compress();

    // The length of the whole text, known before its first byte.
    std::size_t size() const { return m_size; }
    // Writes up to `capacity` further bytes of the text; 0 once all of it is written, or when
    // the store fails to give the rest (the answer is then cut short of its stated length).
    std::size_t write(char* buffer, std::size_t capacity);

    // The largest save whose bytes alone may be compressed, held whole for it.
    static constexpr std::size_t MAX_COMPRIMIT = std::size_t{4} << 20;

private:
    ContingutAnswer(std::unique_ptr<LectorContingut> lector, bool bytes_alone)
        : m_lector(std::move(lector)), m_bytes_alone(bytes_alone) {}
    // Makes the text of the next piece of the save; false when the store failed.
    bool next_piece();

    std::unique_ptr<LectorContingut> m_lector;
    bool m_bytes_alone = false;
    std::size_t m_size = 0;
    std::uint64_t m_read = 0;  // bytes of the save made into text or sent so far
    // The text made and not yet sent: the head ({"nom":"...","contingut":), then each piece's.
    std::string m_text;
    std::size_t m_text_sent = 0;
    bool m_closed = false;
    Contingut m_piece;
    // The bytes as sent, once compressed.
    std::optional<std::string> m_compressed;
    std::size_t m_compressed_sent = 0;
};

}  // namespace rovak::server
