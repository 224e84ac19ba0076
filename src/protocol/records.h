#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_buffer_allocator.h"

namespace rovak {

// A save's bytes, as they travel and as they are written. Sizing it leaves the
// new bytes as they are: whoever sizes it fills it.
using Contingut = std::vector<std::uint8_t, ByteBufferAllocator<std::uint8_t>>;

// The JSON records of the server protocol.
struct VideojocAPI {
    std::string id;
    std::string nom;
    bool operator==(const VideojocAPI&) const = default;
};

struct PartidaGuardadaAPI {
    std::string nom;
    std::string hash;
    bool operator==(const PartidaGuardadaAPI&) const = default;
};

struct PartidaGuardadaContingutAPI {
    std::string nom;
    Contingut contingut;
    bool operator==(const PartidaGuardadaContingutAPI&) const = default;
};

// Headers the server adds to every listing and write: its store's identity, made once when the store
// is created, and a revision that grows with every change. A client that sees the identity
// change, or the revision go back, is talking to a server that lost changes it had seen.
inline constexpr const char* STORE_IDENTITY_HEADER = "X-Rovak-Store";
inline constexpr const char* STORE_REVISION_HEADER = "X-Rovak-Revision";

// Header rovak-server adds to every answer: the ways beyond the protocol's own that it also
// speaks, separated by commas. A client uses one only once an answer of the server named it.
//   lots    batches of small saves (POST .../lot and .../continguts)
//   octets  a save's bytes alone: PUT to .../contingut, and GET of it with
//           Accept: application/octet-stream
//   zstd    bodies compressed with zstd both ways: a request's with Content-Encoding: zstd,
//           and an answer's, to a request with Accept-Encoding: zstd, whenever that shrinks it
//   subcarpetes  saves named by a path inside the game's folder ("profile1/slot.sav"), the name
//           percent-encoded in one path segment with its "/" as %2F
inline constexpr const char* EXTENSIONS_HEADER = "X-Rovak-Extensions";
inline constexpr const char* EXTENSIO_SUBCARPETES = "subcarpetes";
inline constexpr const char* EXTENSIONS = "lots, octets, zstd";
// The same, of a server told not to compress.
inline constexpr const char* EXTENSIONS_WITHOUT_ZSTD = "lots, octets";

// One former content of a save that the server keeps, in its history listing.
struct VersioAPI {
    std::int64_t id = 0;
    std::string nom;
    std::string hash;
    std::uint64_t mida = 0;
    std::int64_t creat = 0;  // when it was replaced or deleted, seconds since the epoch
    bool operator==(const VersioAPI&) const = default;
};

}  // namespace rovak
