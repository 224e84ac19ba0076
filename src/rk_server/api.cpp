/*
 * Answers the requests of one account by turning a route and a body into a Resposta. A target is
 * first read into a Ruta; handle matches its segments by count and fixed words and passes the work
 * to a Handler made for that one request. Uploads have a second way in: upload_videojoc or
 * upload_bytes recognises them from method and route alone, and store_upload then stores what the
 * caller decoded. Store failures become a 500 with the detail kept apart, refusals become 4xx or
 * 507, and a successful write of a save carries the store's identity and revision.
 */
#include "rk_server/api.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <vector>

#include "base/hash.h"
#include "protocol/contingut_codec.h"
#include "protocol/json_codec.h"
#include "protocol/lot_codec.h"
#include "protocol/versions_codec.h"
#include "rk_server/names.h"
#include "rk_server/password.h"

namespace rovak::server {
namespace {

// The closing slash is part of the match, so "/api/v1" alone falls outside the protocol. Ruta::de
// also uses the length to cut the prefix off.
constexpr std::string_view api_prefix = "/api/v1/";
constexpr const char* text_type = "text/plain; charset=utf-8";

// Replaces the JSON content type that a Resposta starts with, since these bodies are sentences or
// empty.
Resposta text(int status, std::string body) {
    Resposta out;
    out.status = status;
    out.body = std::move(body);
    out.content_type = text_type;
    return out;
}

// Leaves the content type at Resposta's default, application/json. Callers that send another
// format overwrite it afterwards.
Resposta json(int status, std::string body) {
    Resposta out;
    out.status = status;
    out.body = std::move(body);
    return out;
}

Resposta no_content() {
    return text(204, "");
}
Resposta not_found(std::string message) {
    return text(404, std::move(message));
}
Resposta bad_name() {
    return text(400, "Nom no vàlid.");
}

// The client gets one fixed sentence whatever failed, while the error's own message travels in
// `detail`, which is kept for the log.
Resposta internal_error(const Error& error) {
    Resposta out = text(500, "Error intern del servidor.");
    out.detail = error.message;
    return out;
}

// The save is no longer what the client's write was decided on; nothing was changed.
Resposta precondition_failed() {
    return text(412, "La partida ha canviat al servidor.");
}

// Shared by the 507 of a single save and the 507 of one line in a batch, so both routes give the
// same reason.
constexpr const char* SENSE_ESPAI = "L'espai del compte al servidor és ple: la partida no hi cap.";

// 507 Insufficient Storage: the account's quota, not the server's disk.
Resposta sense_espai() {
    return text(507, SENSE_ESPAI);
}

std::string massa_gran_text(std::size_t max) {
    return "La partida és massa gran: el servidor en desa fins a " + std::to_string(max) + " bytes.";
}

// `allow` must list what the route really accepts: each caller in `handle` writes it out by hand
// beside its own method test, so the two change together.
Resposta not_allowed(std::string allow) {
    Resposta out = text(405, "Mètode no permès.");
    out.allow = std::move(allow);
    return out;
}

// encode_string appends the quotes and the escapes, so only keys and punctuation are written here.
// A save "a.sav" with hash "ab" gives {"nom":"a.sav","hash":"ab"}.
std::string entry_body(std::string_view nom, std::string_view hash) {
    std::string out = "{\"nom\":";
    codec::encode_string(nom, out);
    out += ",\"hash\":";
    codec::encode_string(hash, out);
    out += '}';
    return out;
}

// A content record sent as it is encoded, from the store's content read a piece at a time:
// the store is not held while the text is made. Nothing found: `absent`.
Resposta contingut_answer(std::string_view nom, Result<std::unique_ptr<LectorContingut>> found,
                          std::string_view absent, bool bytes_alone = false) {
    // `found` has two ways of being empty: an error, which is a 500, and a null reader, which is a
    // 404. The error has to be tested first, because the next line dereferences the result.
    if (!found) return internal_error(found.error());
    if (!*found) return not_found(std::string(absent));
    // Making the answer can fail too. It is done before the 200 is built, so that a failure can
    // still be reported as a 500.
    auto answer = ContingutAnswer::make(nom, std::move(*found), bytes_alone);
    if (!answer) return internal_error(answer.error());
    Resposta out = json(200, "");
    if (bytes_alone) out.content_type = "application/octet-stream";
    out.contingut = std::move(*answer);
    return out;
}

// The work of one request against the store, for one account. It expects the game's name to be
// checked already, by `handle` or by the upload matchers; save names read from a body are checked
// here. It holds references to the store and the conditions, so it must not outlive the call that
// made it.
class Handler {
public:
    Handler(Store& store, std::int64_t compte, const Condicions& condicions, bool subcarpetes)
        : m_store(store), m_compte(compte), m_condicions(condicions), m_subcarpetes(subcarpetes) {}

    Resposta list_videojocs() {
        // Read before the listing, so the revision sent is never newer than what is listed.
        auto estat = m_store.estat(m_compte);
        if (!estat) return internal_error(estat.error());
        auto noms = m_store.list_videojocs(m_compte);
        if (!noms) return internal_error(noms.error());
        std::vector<VideojocAPI> videojocs;
        videojocs.reserve(noms->size());
        // The game's name is its identifier: it is what every path addresses it by.
        for (auto& nom : *noms) videojocs.push_back(VideojocAPI{nom, nom});
        return with_state(json(200, codec::encode_videojocs(videojocs)), *estat);
    }

    // A false from the store means there was nothing to delete. The request's conditions are not
    // consulted, as they bind writes of a single save.
    Resposta delete_videojoc(std::string_view videojoc) {
        auto deleted = m_store.delete_videojoc(m_compte, videojoc);
        if (!deleted) return internal_error(deleted.error());
        return *deleted ? no_content() : not_found("El videojoc no existeix.");
    }

    // The state is read before the listing here too. A write landing between the two reads then
    // appears under an older revision, which costs a client one more look instead of hiding the
    // change.
    Resposta list_partides(std::string_view videojoc) {
        auto estat = m_store.estat(m_compte);
        if (!estat) return internal_error(estat.error());
        auto partides = m_store.list_partides(m_compte, videojoc);
        if (!partides) return internal_error(partides.error());
        return with_state(json(200, codec::encode_partides(*partides)), *estat);
    }

    // A decoding failure is passed on as it is, and store_partida turns it into the 400.
    Resposta post_partida(std::string_view videojoc, std::string_view body) {
        return store_partida(videojoc, codec::decode_partida_contingut(body));
    }

    // Shared by the whole-body route and by uploads decoded on arrival. The checks run from cheap
    // to costly, and each returns before the store is written: readable body, valid name, size,
    // then the hash.
    Resposta store_partida(std::string_view videojoc, Result<PartidaGuardadaContingutAPI> partida,
                           std::optional<std::string> hash_rebut = std::nullopt) {
        if (!partida) return text(400, "Cos no vàlid: " + partida.error().message);
        if (!is_valid_nom_partida(partida->nom, m_subcarpetes)) return bad_name();
        const std::size_t max = m_store.max_contingut_size();
        // A save of exactly `max` bytes is accepted. Testing the size first also spares hashing
        // content that will be refused.
        if (partida->contingut.size() > max) return text(413, massa_gran_text(max));
        // A hash the caller took while the body arrived saves a second pass over the content. It
        // is used as given, not compared with the content.
        std::string hash = hash_rebut ? std::move(*hash_rebut) : sha256_hex(partida->contingut);
        auto written =
            m_store.put_partida(m_compte, videojoc, partida->nom, partida->contingut, hash, m_condicions);
        if (!written) return internal_error(written.error());
        if (*written == Escriptura::Refusada) return precondition_failed();
        if (*written == Escriptura::SenseEspai) return sense_espai();
        // Creada gives 201; with the refusals already returned, what remains is a save that was
        // there before, answered with 200. The hash sent back is the one given to the store.
        return after_write(json(*written == Escriptura::Creada ? 201 : 200, entry_body(partida->nom, hash)));
    }

    // A save whose content came to the store as it arrived, hashed on the way (`hash`).
    Resposta store_entrant(std::string_view videojoc, Result<std::string> nom, ContingutEntrant& contingut,
                           std::string_view hash) {
        // The same checks in the same order as store_partida, but the content is already in
        // `contingut`, so its size is asked of that object. Returning early leaves put_partida
        // uncalled, so no save is written.
        if (!nom) return text(400, "Cos no vàlid: " + nom.error().message);
        if (!is_valid_nom_partida(*nom, m_subcarpetes)) return bad_name();
        const std::size_t max = m_store.max_contingut_size();
        if (contingut.size() > max) return text(413, massa_gran_text(max));
        auto written = m_store.put_partida(m_compte, videojoc, *nom, contingut, hash, m_condicions);
        if (!written) return internal_error(written.error());
        if (*written == Escriptura::Refusada) return precondition_failed();
        if (*written == Escriptura::SenseEspai) return sense_espai();
        return after_write(json(*written == Escriptura::Creada ? 201 : 200, entry_body(*nom, hash)));
    }

    // Every line is stored or refused as the one-save route would do it, all in one commit.
    Resposta post_lot(std::string_view videojoc, std::string_view body) {
        // Counted before anything is decoded: a body of empty lines would cost far more
        // decoded than it weighs.
        if (static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) > Api::MAX_PARTIDES_LOT)
            return text(413, "El lot té massa línies: el servidor n'accepta fins a " +
                                 std::to_string(Api::MAX_PARTIDES_LOT) + ".");
        // The limit above counts newlines, so text after the last one comes on top: 4096 newlines
        // pass and 4097 are refused.
        std::vector<Result<codec::LiniaLot>> linies = codec::decode_lot(body);
        // One result for each line, in the order of the body. The size is fixed now because
        // results are filled in by index, some before the store is called and some after.
        std::vector<codec::ResultatLot> resultats(linies.size());
        std::vector<Store::PartidaLot> partides;
        std::vector<std::size_t> on;
        const std::size_t max = m_store.max_contingut_size();
        for (std::size_t i = 0; i < linies.size(); ++i) {
            codec::ResultatLot& resultat = resultats[i];
            if (!linies[i]) {
                // The name could not be read, so it is left empty and only the position tells the
                // client which line this was. The rest of the batch goes on.
                resultat = {"", 400, "", "Cos no vàlid: " + linies[i].error().message};
                continue;
            }
            codec::LiniaLot& linia = *linies[i];
            // Copied before the checks, so that a refused line still says which save it was about.
            resultat.nom = linia.partida.nom;
            if (!is_valid_nom_partida(linia.partida.nom, m_subcarpetes)) {
                resultat.estat = 400;
                resultat.missatge = "Nom no vàlid.";
            } else if (linia.partida.contingut.size() > max) {
                resultat.estat = 413;
                resultat.missatge = massa_gran_text(max);
            } else {
                // The hash has to be taken before the content is moved away in the next statement.
                // condicions_de reads only the line's condition and its hash, which that move does
                // not touch.
                std::string hash = sha256_hex(linia.partida.contingut);
                partides.push_back(Store::PartidaLot{linia.partida.nom, std::move(linia.partida.contingut),
                                                     std::move(hash), condicions_de(linia)});
                on.push_back(i);
            }
        }
        // When every line was refused there is nothing to commit, and the store is not called.
        if (!partides.empty()) {
            auto fetes = m_store.put_partides(m_compte, videojoc, partides);
            // Without the store's results the accepted lines have no outcome to report, so the
            // whole batch answers 500, refused lines included.
            if (!fetes) return internal_error(fetes.error());
            for (std::size_t j = 0; j < fetes->size(); ++j) {
                codec::ResultatLot& resultat = resultats[on[j]];
                const Escriptura feta = (*fetes)[j];
                if (feta == Escriptura::Refusada) {
                    resultat.estat = 412;
                    resultat.missatge = "La partida ha canviat al servidor.";
                } else if (feta == Escriptura::SenseEspai) {
                    resultat.estat = 507;
                    resultat.missatge = SENSE_ESPAI;
                } else {
                    // Only a stored line gets a hash; refused ones get a message instead.
                    resultat.estat = feta == Escriptura::Creada ? 201 : 200;
                    resultat.hash = partides[j].hash;
                }
            }
        }
        // The batch itself is a 200 even if every line failed: a client must read the status of
        // each line.
        return after_write(json(200, codec::encode_resultats_lot(resultats)));
    }

    // The contents of the saves named, one record a line, as many as fit one answer.
    Resposta get_continguts(std::string_view videojoc, std::string_view body) {
        // Every name takes two quotes: counted before a name is decoded.
        if (static_cast<std::size_t>(std::count(body.begin(), body.end(), '"')) > 2 * Api::MAX_PARTIDES_LOT)
            return text(413, "La petició nomena massa partides: el servidor n'accepta fins a " +
                                 std::to_string(Api::MAX_PARTIDES_LOT) + ".");
        auto noms = codec::decode_noms(body);
        if (!noms) return text(400, "Cos no vàlid: " + noms.error().message);
        // Names that no save could be stored under are dropped, not refused, so the answer has no
        // line for them and the other names are still served.
        std::erase_if(*noms,
                      [&](const std::string& nom) { return !is_valid_nom_partida(nom, m_subcarpetes); });
        // The limit goes to the store, so content beyond one answer's worth need not be read and
        // then thrown away.
        auto found = m_store.read_partides(m_compte, videojoc, *noms, MAX_CONTINGUTS_RESPOSTA);
        if (!found) return internal_error(found.error());
        // An estimate for a single allocation. A name byte can take six characters once escaped in
        // JSON, and 32 covers keys and punctuation: a 10-byte name counts 92 plus its content's
        // encoded size.
        std::size_t size = 0;
        for (const PartidaGuardadaContingutAPI& partida : *found)
            size += partida.nom.size() * 6 + 32 + codec::contingut_json_size(partida.contingut);
        std::string out;
        out.reserve(size);
        for (const PartidaGuardadaContingutAPI& partida : *found)
            codec::encode_linia_contingut(partida.nom, partida.contingut, out);
        // One JSON record a line is not a single JSON document, hence the content type set below.
        Resposta resposta = json(200, std::move(out));
        resposta.content_type = "application/x-ndjson";
        return resposta;
    }

    Resposta get_contingut(std::string_view videojoc, std::string_view nom, bool bytes_alone) {
        return contingut_answer(nom, m_store.open_partida(m_compte, videojoc, nom), "La partida no existeix.",
                                bytes_alone);
    }

    // The versions of every save of the game, or of the save `nom` alone.
    Resposta list_versions(std::string_view videojoc, std::optional<std::string_view> nom) {
        auto versions = m_store.list_versions(m_compte, videojoc);
        if (!versions) return internal_error(versions.error());
        // The whole game's versions are read and then filtered by exact name. A save without
        // versions leaves an empty list, answered with 200 and not 404.
        if (nom) std::erase_if(*versions, [&](const VersioAPI& v) { return v.nom != *nom; });
        return json(200, codec::encode_versions(*versions));
    }

    Resposta get_contingut_versio(std::string_view videojoc, std::string_view nom, std::string_view id) {
        std::int64_t numero = 0;
        // from_chars stops at the first character that is not a digit, so `end` must be compared
        // with the end of the text: "12" gives 12, while "12x" stops at the x and is refused. A
        // number too large for 64 bits sets `ec`.
        auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), numero);
        // Text that is not a number cannot name a version, so it is answered like a version that
        // does not exist, not as a bad request.
        if (id.empty() || ec != std::errc() || end != id.data() + id.size())
            return not_found("La versió no existeix.");
        // `bytes_alone` is left at false, so a version is sent as the JSON record even to a client
        // that accepts bytes alone.
        return contingut_answer(nom, m_store.open_versio(m_compte, videojoc, nom, numero),
                                "La versió no existeix.");
    }

    // The conditions go to the store with the delete, so that a save changed since the client last
    // saw it can be refused with a 412.
    Resposta delete_partida(std::string_view videojoc, std::string_view nom) {
        auto deleted = m_store.delete_partida(m_compte, videojoc, nom, m_condicions);
        if (!deleted) return internal_error(deleted.error());
        if (*deleted == Escriptura::Refusada) return precondition_failed();
        return *deleted == Escriptura::Esborrada ? after_write(no_content())
                                                 : not_found("La partida no existeix.");
    }

private:
    // The bytes of saves one batched download answer carries at most; its text is about 3.6
    // times that.
    static constexpr std::size_t MAX_CONTINGUTS_RESPOSTA = std::size_t{2} << 20;

    // Gives a batch line the same conditions that a one-save request takes from its headers.
    // Absent acts as "If-None-Match: *", so the write is meant for a save that does not exist yet;
    // Hash acts as If-Match with that one hash. Any other line gets empty conditions.
    static Condicions condicions_de(const codec::LiniaLot& linia) {
        Condicions out;
        if (linia.condicio == codec::LiniaLot::Condicio::Absent)
            out.si_no_coincideix = Condicions::Etiquetes{true, {}};
        else if (linia.condicio == codec::LiniaLot::Condicio::Hash)
            out.si_coincideix = Condicions::Etiquetes{false, {linia.hash}};
        return out;
    }

    // A write's answer carries the state that includes it, so a client that wrote last
    // remembers a revision that a copy of the store taken before its write does not reach.
    Resposta after_write(Resposta resposta) {
        // The write is already done, so failing to read the state must not turn the answer into an
        // error: the two headers are just left out.
        auto estat = m_store.estat(m_compte);
        return estat ? with_state(std::move(resposta), *estat) : resposta;
    }

    static Resposta with_state(Resposta resposta, const EstatMagatzem& estat) {
        resposta.headers.emplace_back(STORE_IDENTITY_HEADER, estat.identitat);
        resposta.headers.emplace_back(STORE_REVISION_HEADER, std::to_string(estat.revisio));
        return resposta;
    }

    Store& m_store;
    std::int64_t m_compte;
    // A reference, not a copy: the caller's conditions must stay alive until the method returns.
    const Condicions& m_condicions;
    bool m_subcarpetes;
};

}  // namespace

// For example, "/api/v1/videojocs/a%2Fb/partides?x=1" gives the segments "videojocs", "a/b" and
// "partides".
Ruta Ruta::de(std::string_view target) {
    Ruta ruta;
    // Without a "?" find returns npos, and substr then keeps the whole target.
    const std::string_view path = target.substr(0, target.find('?'));
    if (!path.starts_with(api_prefix)) return ruta;
    auto segments = decode_segments(path.substr(api_prefix.size()));
    // Under the prefix a failed decoding is told apart from an unknown path, so that `handle` can
    // answer 400 instead of 404. `segments` stays empty in that case.
    ruta.forma = segments ? Forma::Api : Forma::MalCodificada;
    if (segments) ruta.segments = std::move(*segments);
    return ruta;
}

// Matches POST videojocs/{game}/partides. The size is tested before any segment is indexed. An
// invalid game name gives nullopt, and `handle` then answers the same request with its 400.
std::optional<std::string> Api::upload_videojoc(std::string_view method, const Ruta& ruta) {
    const auto& s = ruta.segments;
    if (method != "POST" || ruta.forma != Ruta::Forma::Api || s.size() != 3 || s[0] != "videojocs" ||
        s[2] != "partides" || !is_valid_nom(s[1]))
        return std::nullopt;
    return s[1];
}

// The game's name is not checked again on this path, so it must come from upload_videojoc or be
// checked in the same way. The temporary Handler lives until the statement ends, and so do its
// references.
Resposta Api::store_upload(std::int64_t compte, std::string_view videojoc,
                           Result<PartidaGuardadaContingutAPI> partida, const Condicions& condicions,
                           std::optional<std::string> hash) {
    return Handler(m_store, compte, condicions, m_subcarpetes)
        .store_partida(videojoc, std::move(partida), std::move(hash));
}

Resposta Api::store_upload(std::int64_t compte, std::string_view videojoc, Result<std::string> nom,
                           ContingutEntrant& contingut, std::string_view hash, const Condicions& condicions) {
    return Handler(m_store, compte, condicions, m_subcarpetes)
        .store_entrant(videojoc, std::move(nom), contingut, hash);
}

Resposta Api::store_failed(const Error& error) {
    return internal_error(error);
}

Resposta Api::refuse_too_large() const {
    return text(413, massa_gran_text(m_store.max_contingut_size()));
}

// Matches PUT videojocs/{game}/partides/{save}/contingut and returns the game and the save. Unlike
// upload_videojoc it needs an Api object, because whether a save name may hold folders depends on
// m_subcarpetes.
std::optional<std::pair<std::string, std::string>> Api::upload_bytes(std::string_view method,
                                                                     const Ruta& ruta) const {
    const auto& s = ruta.segments;
    if (method != "PUT" || ruta.forma != Ruta::Forma::Api || s.size() != 5 || s[0] != "videojocs" ||
        s[2] != "partides" || s[4] != "contingut" || !is_valid_nom(s[1]) ||
        !is_valid_nom_partida(s[3], m_subcarpetes))
        return std::nullopt;
    return std::make_pair(s[1], s[3]);
}

// Routes are matched from the shortest up, and each size test is what makes the next index valid.
// Within a route the method is tested before the names, so a wrong method on an invalid name is a
// 405, not a 400.
Resposta Api::handle(std::string_view method, const Ruta& ruta, std::int64_t compte, std::string_view body,
                     const Condicions& condicions, bool bytes_alone) {
    if (ruta.forma == Ruta::Forma::Fora) return not_found("Ruta desconeguda.");
    if (ruta.forma == Ruta::Forma::MalCodificada) return text(400, "Ruta mal codificada.");
    const auto& s = ruta.segments;
    // HEAD gets the same Resposta as GET, body included; nothing here removes it.
    bool get = method == "GET" || method == "HEAD";
    bool post = method == "POST";
    bool del = method == "DELETE";
    Handler handler(m_store, compte, condicions, m_subcarpetes);

    // Answers without touching the store, so it says that requests are served, not that the store
    // works.
    if (s.size() == 1 && s[0] == "test") {
        if (!get) return not_allowed("GET, HEAD");
        return json(200, "{\"estat\":\"ok\"}");
    }
    if (s.empty() || s[0] != "videojocs") return not_found("Ruta desconeguda.");
    if (s.size() == 1) {
        if (!get) return not_allowed("GET, HEAD");
        return handler.list_videojocs();
    }
    // Paths of no segments or one have returned by now, so s[1] exists.
    const std::string& videojoc = s[1];
    if (s.size() == 2) {
        if (!del) return not_allowed("DELETE");
        if (!is_valid_nom(videojoc)) return bad_name();
        return handler.delete_videojoc(videojoc);
    }
    // The history, beside the protocol's own routes.
    if (s.size() == 3 && s[2] == "versions") {
        if (!get) return not_allowed("GET, HEAD");
        if (!is_valid_nom(videojoc)) return bad_name();
        return handler.list_versions(videojoc, std::nullopt);
    }
    // Batches of small saves, beside the one-save routes.
    if (s.size() == 3 && (s[2] == "lot" || s[2] == "continguts")) {
        if (!post) return not_allowed("POST");
        if (!is_valid_nom(videojoc)) return bad_name();
        return s[2] == "lot" ? handler.post_lot(videojoc, body) : handler.get_continguts(videojoc, body);
    }
    // At least three segments are left here, as the two-segment route has returned.
    if (s[2] != "partides") return not_found("Ruta desconeguda.");
    if (s.size() == 3) {
        if (!get && !post) return not_allowed("GET, HEAD, POST");
        if (!is_valid_nom(videojoc)) return bad_name();
        return get ? handler.list_partides(videojoc) : handler.post_partida(videojoc, body);
    }
    const std::string& nom = s[3];
    if (s.size() == 4) {
        if (!del) return not_allowed("DELETE");
        if (!is_valid_nom(videojoc) || !is_valid_nom_partida(nom, m_subcarpetes)) return bad_name();
        return handler.delete_partida(videojoc, nom);
    }
    if (s.size() == 5 && s[4] == "contingut") {
        if (!get && method != "PUT") return not_allowed("GET, HEAD, PUT");
        if (!is_valid_nom(videojoc) || !is_valid_nom_partida(nom, m_subcarpetes)) return bad_name();
        // A PUT with a body goes to the store as it arrives and never gets here.
        if (!get) return text(400, "Cos no vàlid: falta el contingut.");
        return handler.get_contingut(videojoc, nom, bytes_alone);
    }
    // One branch for two routes: five segments list a save's versions, and seven ending in
    // "contingut" send one of them. Other lengths or endings fall through to the 404 below.
    if (s.size() >= 5 && s[4] == "versions") {
        if (!get) return not_allowed("GET, HEAD");
        if (!is_valid_nom(videojoc) || !is_valid_nom_partida(nom, m_subcarpetes)) return bad_name();
        if (s.size() == 5) return handler.list_versions(videojoc, nom);
        if (s.size() == 7 && s[6] == "contingut") return handler.get_contingut_versio(videojoc, nom, s[5]);
    }
    return not_found("Ruta desconeguda.");
}

}  // namespace rovak::server
