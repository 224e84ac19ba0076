#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "protocol/records.h"
#include "rk_server/contingut_answer.h"
#include "rk_server/store.h"

namespace rovak::server {

struct Resposta {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // The methods the path accepts, for a 405.
    std::string allow;
    // Extra response headers, such as the store's identity and revision on listings.
    std::vector<std::pair<std::string, std::string>> headers;
    // What went wrong inside the server, for the log only; never sent.
    std::string detail;
    // A save's content, sent as it is encoded in place of `body`.
    std::shared_ptr<ContingutAnswer> contingut;
    // For the log line: the account name the request signed in as or tried, and whether a
    // sign-in was turned away for the budget of new logins alone.
    std::string usuari;
    bool budget_spent = false;
};

// The saved-games protocol under /api/v1, on behalf of one authenticated account. Knows
// nothing of HTTP transport, so it can be driven directly.
// A request's route, read once from its target as it arrived: the path's segments
// percent-decoded, a query ignored. The path is split before it is decoded, so an encoded "/"
// inside a name can never move a request to another route.
struct Ruta {
    enum class Forma {
        Api,            // under /api/v1: `segments` holds what follows
        Fora,           // anywhere else
        MalCodificada,  // under /api/v1, but a segment does not decode
    };
    Forma forma = Forma::Fora;
    std::vector<std::string> segments;

    static Ruta de(std::string_view target);
};

class Api {
public:
    // `subcarpetes`: save names may be paths inside the game's folder ("profile1/slot.sav"), each
    // arriving percent-encoded in one segment of the route; otherwise plain file names only.
    explicit Api(Store& store, bool subcarpetes = true) : m_store(store), m_subcarpetes(subcarpetes) {}

    // A body that is not an upload's is held whole before it is answered: past this size it is
    // refused. The largest are batches of small saves, which clients keep well below it.
    static constexpr std::size_t MAX_COS_EN_MEMORIA = std::size_t{64} << 20;
    // The saves one batch may write or read: sixteen times what clients send in one, so that
    // one request's work and memory stay bounded.
    static constexpr std::size_t MAX_PARTIDES_LOT = 4096;

    // The answer to a request of the account `compte`, whose body was held whole.
    // `condicions` come from the request's If-Match and If-None-Match headers and bind the
    // writes of a save. `bytes_alone`: the client accepts a save's content as its bytes alone
    // (application/octet-stream) rather than as the JSON record.
    Resposta handle(std::string_view method, const Ruta& ruta, std::int64_t compte, std::string_view body,
                    const Condicions& condicions = {}, bool bytes_alone = false);

    // The game that a request uploads a save to, when it is an upload to a valid name: its
    // body can then be decoded as it arrives and handed to `store_upload` instead of `handle`.
    static std::optional<std::string> upload_videojoc(std::string_view method, const Ruta& ruta);
    // The game and save that a request puts the bytes of, when it is a PUT of a save's content
    // (its bytes alone, beside the JSON upload) to valid names.
    std::optional<std::pair<std::string, std::string>> upload_bytes(std::string_view method,
                                                                    const Ruta& ruta) const;
    // `hash`: the content's hash when the caller took it as the body arrived.
    Resposta store_upload(std::int64_t compte, std::string_view videojoc,
                          Result<PartidaGuardadaContingutAPI> partida, const Condicions& condicions = {},
                          std::optional<std::string> hash = std::nullopt);

    // The same for a save whose content went to the store as it arrived, hashed on the way:
    // `nom` is its name, or why the body is not an upload.
    Resposta store_upload(std::int64_t compte, std::string_view videojoc, Result<std::string> nom,
                          ContingutEntrant& contingut, std::string_view hash, const Condicions& condicions);

    // The answer when the store failed to take an upload's content (the detail goes to the log).
    static Resposta store_failed(const Error& error);

    // Somewhere for an upload's content to go as it arrives.
    Result<std::unique_ptr<ContingutEntrant>> begin_contingut() { return m_store.begin_contingut(); }

    // The refusal of a save larger than the store keeps, as `store_upload` gives it: for a body
    // whose decompressed size passed that before it was all made.
    Resposta refuse_too_large() const;

private:
    Store& m_store;
    bool m_subcarpetes;
};

}  // namespace rovak::server
