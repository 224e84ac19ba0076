/*
 * Builds the command line's JSON documents as strings, without printing them. Each builder creates
 * a JsonWriter, lets capcalera open the top object with the shared first members, adds its own,
 * closes the object and takes the text out. The writer keeps the text so far and a stack of open
 * brackets, so calls must follow document order: a key before its value, and an end for every
 * begin. Comptes tallies a synchronisation's saves while they are being written.
 */
#include "cli/json_output.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>

#include "protocol/json_codec.h"

namespace rovak::cli {
namespace {

// Writes one JSON text as it is built: the separators are its business, the strings are
// escaped by the protocol's own encoder.
class JsonWriter {
public:
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // The separator goes before the name, and m_after_key then tells the next value to go without
    // one. A key must be followed by exactly one value, object or array.
    void key(std::string_view name) {
        separate();
        codec::encode_string(name, m_out);
        m_out += ':';
        m_after_key = true;
    }
    void value(std::string_view text) {
        separate();
        codec::encode_string(text, m_out);
    }
    // Without this overload a string literal would pick value(bool), since a pointer converts to
    // bool ahead of a user-defined conversion to string_view, and "list" would come out as true.
    void value(const char* text) { value(std::string_view(text)); }
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(bool flag) {
        separate();
        m_out += flag ? "true" : "false";
    }
    void value(std::int64_t number) {
        separate();
        m_out += std::to_string(number);
    }
    void value(std::uint64_t number) {
        separate();
        m_out += std::to_string(number);
    }
    // A plain int converts equally well to bool, int64_t and uint64_t; this overload settles the
    // choice, as for JSON_FORMAT.
    void value(int number) { value(static_cast<std::int64_t>(number)); }
    void null() {
        separate();
        m_out += "null";
    }
    // A text that may be absent: null then.
    void value(const std::optional<std::string>& text) {
        if (text) {
            value(*text);
        } else {
            null();
        }
    }

    template <typename T>
    void member(std::string_view name, const T& v) {
        key(name);
        value(v);
    }
    void member_null(std::string_view name) {
        key(name);
        null();
    }
    // An empty text stands for "none" in the engine's results.
    void member_text_or_null(std::string_view name, const std::string& text) {
        key(name);
        if (text.empty()) {
            null();
        } else {
            value(text);
        }
    }

    // Moves the buffer out, so the writer is finished after this call; the && makes callers write
    // std::move(json).take(). Brackets still open are not closed here.
    std::string take() && { return std::move(m_out) + "\n"; }

private:
    // Called before each key, value and opening bracket. After a key it writes nothing; otherwise
    // it puts a comma unless this is the first item of the innermost container. In {"a":1,"b":2},
    // "a" finds true in m_first and clears it, 1 comes after a key, and "b" finds false and gets
    // the comma. At the top level m_first is empty, so no comma is written.
    void separate() {
        if (m_after_key) {
            m_after_key = false;
            return;
        }
        if (!m_first.empty()) {
            if (!m_first.back()) m_out += ',';
            m_first.back() = false;
        }
    }
    void open(char bracket) {
        separate();
        m_out += bracket;
        m_first.push_back(true);
    }
    // No separator goes before a closing bracket. The enclosing container had its flag cleared
    // when this one was opened, so the next item there gets its comma. An end without a begin
    // would pop an empty vector, which is undefined.
    void close(char bracket) {
        m_first.pop_back();
        m_out += bracket;
    }

    std::string m_out;
    // Per open object or array: whether nothing has been written in it yet.
    std::vector<bool> m_first;
    bool m_after_key = false;
};

// The members every document starts with.
void capcalera(JsonWriter& json, std::string_view accio, const Error* error) {
    // The object is left open for the caller to add its members and close. A null error is what
    // makes "ok" true and "error" null, so the two cannot disagree.
    json.begin_object();
    json.member("format", JSON_FORMAT);
    json.member("action", accio);
    json.member("ok", error == nullptr);
    if (error != nullptr) {
        json.member("error", error->text_complet());
    } else {
        json.member_null("error");
    }
}

// These words serve both as a save's "action" and as the keys of the counts, so they must stay
// distinct. The return after the switch covers a value outside the enumerators.
const char* nom_accio(Accio accio) {
    switch (accio) {
        case Accio::PartidaOk:
            return "unchanged";
        case Accio::DescarregarRemotModificat:
            return "download";
        case Accio::DescarregarRemota:
            return "download_new";
        case Accio::PujarLocalModificat:
            return "upload";
        case Accio::PujarLocal:
            return "upload_new";
        case Accio::EliminarLocal:
            return "delete_local";
        case Accio::EliminarRemot:
            return "delete_remote";
        case Accio::Conflicte:
            return "conflict";
    }
    return "unchanged";
}

// Why a save was left as it was; nothing when its action ran (or, in test mode, would run).
std::optional<std::string> motiu_omesa(Desenllac desenllac) {
    switch (desenllac) {
        case Desenllac::Fet:
            return std::nullopt;
        case Desenllac::Retinguda:
            return "deletion_held_back";
        case Desenllac::LlocNoApte:
            return "unsuitable_place";
        case Desenllac::SenseCopia:
            return "no_history_copy";
        case Desenllac::ConservatSenseCopia:
            return "kept_beside_no_history_copy";
        case Desenllac::EnEscriptura:
            return "being_written";
    }
    return std::nullopt;
}

// How many saves each action took, and how many were left as they were.
struct Comptes {
    static constexpr std::array ACCIONS = {Accio::PartidaOk,         Accio::DescarregarRemotModificat,
                                           Accio::DescarregarRemota, Accio::PujarLocalModificat,
                                           Accio::PujarLocal,        Accio::EliminarLocal,
                                           Accio::EliminarRemot,     Accio::Conflicte};
    // per_accio[i] counts the action at ACCIONS[i], so the order of ACCIONS is also the order of
    // the keys written. An action missing from that list would be counted nowhere.
    std::array<std::uint64_t, ACCIONS.size()> per_accio{};
    std::uint64_t omeses = 0;

    // A save whose action did not run counts as skipped only, not under its action: two uploads
    // done and one download left undone give upload 2, download 0, skipped 1.
    void comptar(const ResultatPartida& partida) {
        if (partida.desenllac != Desenllac::Fet) {
            ++omeses;
            return;
        }
        for (std::size_t i = 0; i < ACCIONS.size(); ++i) {
            if (ACCIONS[i] == partida.accio) ++per_accio[i];
        }
    }
    void sumar(const Comptes& altres) {
        for (std::size_t i = 0; i < ACCIONS.size(); ++i) per_accio[i] += altres.per_accio[i];
        omeses += altres.omeses;
    }
    void escriure(JsonWriter& json, std::string_view nom) const {
        json.key(nom);
        json.begin_object();
        for (std::size_t i = 0; i < ACCIONS.size(); ++i) json.member(nom_accio(ACCIONS[i]), per_accio[i]);
        json.member("skipped", omeses);
        json.end_object();
    }
};

Comptes escriure_joc(JsonWriter& json, const Rovak::JocSincronitzat& joc, bool test) {
    Comptes comptes;
    json.begin_object();
    json.member("name", joc.nom);
    json.member("folder", joc.path);
    json.member("skipped", joc.omes);
    json.key("saves");
    json.begin_array();
    for (const ResultatPartida& partida : joc.resultat.partides) {
        comptes.comptar(partida);
        json.begin_object();
        json.member("name", partida.nom);
        json.member("action", nom_accio(partida.accio));
        // In test mode "done" is false for every save, yet Desenllac::Fet is still counted under
        // its action: the counts then tell what a real run would do.
        json.member("done", !test && partida.desenllac == Desenllac::Fet);
        json.member("skipped", motiu_omesa(partida.desenllac));
        json.member_text_or_null("text", partida.text);
        json.end_object();
    }
    json.end_array();
    json.member("server_lost_changes", joc.resultat.servidor_ha_perdut_dades);
    json.member_text_or_null("deletions_held_back", joc.resultat.text_eliminacions_omeses);
    comptes.escriure(json, "counts");
    json.end_object();
    return comptes;
}

// nullptr means the origin is not known; the caller has to turn it into a JSON null, since value()
// would build a string_view from the null pointer.
const char* aquesta_maquina(OrigenConflicte origen) {
    switch (origen) {
        case OrigenConflicte::Desconegut:
            return nullptr;
        case OrigenConflicte::PartidaAquestaMaquina:
            return "save";
        case OrigenConflicte::CopiaAquestaMaquina:
            return "backup";
    }
    return nullptr;
}

}  // namespace

std::string json_error(std::string_view accio, const Error& error) {
    JsonWriter json;
    capcalera(json, accio, &error);
    json.end_object();
    return std::move(json).take();
}

std::string json_list(const RovakConfig& config) {
    JsonWriter json;
    capcalera(json, "list", nullptr);
    json.key("games");
    json.begin_array();
    for (const VideojocConfig& joc : config.videojocs_habilitats.list) {
        struct stat st {};
        json.begin_object();
        json.member("name", joc.nom);
        json.member("folder", joc.path);
        // stat follows symbolic links, so a link to a folder counts as one; a path that cannot be
        // looked up, for whatever reason, gives false.
        json.member("folder_exists", ::stat(joc.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        json.member("known_saves", static_cast<std::uint64_t>(joc.partides_guardades.size()));
        json.end_object();
    }
    json.end_array();
    json.end_object();
    return std::move(json).take();
}

std::string json_sync(bool test, const Result<Rovak::Sincronitzacio>& fet,
                      const std::vector<std::string>& avisos) {
    // Two failures end up in "error": a run that stopped, and a run that finished but carries a
    // save_error. In the second case "ok" is false and the games and totals still follow.
    const Error* error = !fet ? &fet.error() : fet->save_error ? &*fet->save_error : nullptr;
    JsonWriter json;
    capcalera(json, test ? "sync_all_test" : "sync_all", error);
    json.member("test", test);
    json.key("warnings");
    json.begin_array();
    for (const std::string& avis : avisos) json.value(avis);
    json.end_array();
    // fet holds no result here, so the document ends after the warnings, without "server_notice",
    // "games" or "totals".
    if (!fet) {
        // The games that ran before the failure are not told apart from the one that failed:
        // the error names the save and the game.
        json.end_object();
        return std::move(json).take();
    }
    json.member_text_or_null("server_notice", fet->text_servidor_enrere);
    Comptes total;
    json.key("games");
    json.begin_array();
    // The games must be written before the totals, which are summed as each game's object is
    // completed.
    for (const Rovak::JocSincronitzat& joc : fet->jocs) total.sumar(escriure_joc(json, joc, test));
    json.end_array();
    total.escriure(json, "totals");
    json.end_object();
    return std::move(json).take();
}

std::string json_conflicts(const std::vector<Conflicte>& conflictes) {
    JsonWriter json;
    capcalera(json, "conflicts", nullptr);
    json.key("conflicts");
    json.begin_array();
    for (const Conflicte& conflicte : conflictes) {
        json.begin_object();
        json.member("game", conflicte.joc);
        json.member("folder", conflicte.carpeta);
        json.member("save", conflicte.partida);
        json.key("size");
        if (conflicte.mida) {
            json.value(static_cast<std::uint64_t>(*conflicte.mida));
        } else {
            json.null();
        }
        json.key("modified");
        // The date goes by the size, not by its own content: when mida is absent both members are
        // null.
        if (conflicte.mida) {
            json.value(conflicte.data);
        } else {
            json.null();
        }
        json.key("this_machine");
        if (const char* quina = aquesta_maquina(conflicte.origen)) {
            json.value(quina);
        } else {
            json.null();
        }
        json.key("copies");
        json.begin_array();
        for (const CopiaConflicte& copia : conflicte.copies) {
            json.begin_object();
            json.member("file", copia.nom);
            json.member("date", copia.data);
            json.member("size", static_cast<std::uint64_t>(copia.mida));
            json.member("modified", copia.modificat);
            json.end_object();
        }
        json.end_array();
        json.end_object();
    }
    json.end_array();
    json.end_object();
    return std::move(json).take();
}

std::string json_history(const std::string& joc, const std::vector<VersioPartida>& versions,
                         const std::string& avis) {
    JsonWriter json;
    capcalera(json, "history", nullptr);
    json.member("game", joc);
    json.member_text_or_null("warning", avis);
    json.key("versions");
    json.begin_array();
    for (const VersioPartida& versio : versions) {
        json.begin_object();
        json.member("save", versio.nom);
        json.member("id", versio.id());
        json.member("hash", versio.hash);
        json.member("size", versio.mida);
        json.member("time", versio.temps_s);
        json.member("date", data_i_hora(versio.temps_s));
        json.member("held", versio.on == OnEsDesa::Local ? "local" : "server");
        json.key("server_id");
        // Only a version held on the server has its id_servidor written; for a local one the
        // member is present but null.
        if (versio.on == OnEsDesa::Servidor) {
            json.value(versio.id_servidor);
        } else {
            json.null();
        }
        json.end_object();
    }
    json.end_array();
    json.end_object();
    return std::move(json).take();
}

std::string json_discover(const std::vector<CarpetaDescoberta>& carpetes) {
    JsonWriter json;
    capcalera(json, "discover", nullptr);
    json.key("folders");
    json.begin_array();
    for (const CarpetaDescoberta& carpeta : carpetes) {
        json.begin_object();
        json.member("source", nom_font(carpeta.font));
        json.member("game", carpeta.joc);
        json.member("folder", carpeta.carpeta);
        json.member("files", carpeta.fitxers);
        json.member("in_subfolders", carpeta.fitxers_en_subcarpetes);
        json.member("size", carpeta.bytes);
        json.member("modified", data_i_hora(carpeta.darrer_canvi_s));
        json.member("enabled_as", carpeta.habilitat_com);
        json.end_object();
    }
    json.end_array();
    json.end_object();
    return std::move(json).take();
}

}  // namespace rovak::cli
