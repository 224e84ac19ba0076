#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/records.h"
#include "rk_server/password.h"

namespace rovak::server {

// Who the store is and how far an account's data in it has come: `identitat` is made once, when
// the database is created, and `revisio` grows with every change to the account's games or
// saves (a store may also count every account's changes in one revision). A database put back
// from an older copy keeps its identity but goes back in revision, which is how a client tells
// that the server lost changes it had already seen.
struct EstatMagatzem {
    std::string identitat;
    std::int64_t revisio = 0;
};

// One record of the login throttle: a name's, an address's, or an address known to a name,
// with its failures and the time of its last change (milliseconds since the epoch, UTC).
struct RegistreIntents {
    std::string clau;
    std::int64_t fallades = 0;
    std::int64_t darrera_ms = 0;
};

// The standard HTTP preconditions of a write (If-Match, If-None-Match), checked inside the
// write's own transaction against the hash the save holds at that moment.
struct Condicions {
    // A list of entity tags, or "*" (any current version).
    struct Etiquetes {
        bool qualsevol = false;
        std::vector<std::string> hashes;
    };
    std::optional<Etiquetes> si_coincideix;     // If-Match
    std::optional<Etiquetes> si_no_coincideix;  // If-None-Match

    // Whether a write may go ahead when the save holds `actual` (nothing when it does not exist).
    bool compleixen(const std::optional<std::string>& actual) const;
};

// What a conditional write did.
// SenseEspai: refused (nothing changed) because the account's saves would pass its quota.
enum class Escriptura { Creada, Reemplacada, Esborrada, NoExisteix, Refusada, SenseEspai };

// A save as the account's owner sees it on the web page: its listing's entry with its size and
// the time of its last change (seconds since the epoch; 0 when the store wrote it before it
// kept that).
struct PartidaDetall {
    std::string nom;
    std::string hash;
    std::int64_t mida = 0;
    std::int64_t canviat = 0;
};

// A signed-in web session's account.
struct SessioWeb {
    std::int64_t compte = 0;
    std::string nom;
};

struct AccountRecord {
    std::int64_t id = 0;
    PasswordHash password;
    // A disabled account keeps its data but signs in to nothing.
    bool desactivat = false;
};

// What an account holds, for the operator: its saves (versions not counted) and their bytes.
struct MidaCompte {
    std::string nom;
    std::int64_t partides = 0;
    std::int64_t bytes = 0;
    bool desactivat = false;
    // The account's own quota in bytes (0: none); nothing when the server's default applies.
    std::optional<std::int64_t> quota;
};

// Whether an account whose saves take `total` bytes, `actual` of them in the save being written,
// may write `nova` bytes in its place under `quota` (0: none): always when it does not grow.
bool fits_quota(std::int64_t total, std::int64_t actual, std::int64_t nova, std::int64_t quota);

// A save's content on its way into the store, kept as it arrives so that no whole save is held
// in memory: in memory while it is small enough for the save's row, and from there on in the
// store's own storage for large contents. Nothing of it is a save until put_partida takes it,
// and dropped untaken it leaves nothing behind.
class ContingutEntrant {
public:
    virtual ~ContingutEntrant() = default;
    ContingutEntrant(const ContingutEntrant&) = delete;
    ContingutEntrant& operator=(const ContingutEntrant&) = delete;

    Result<void> append(std::span<const std::uint8_t> bytes);
    std::uint64_t size() const { return m_size; }

protected:
    // Writes to the store go in pieces of about this size.
    static constexpr std::size_t PECA = std::size_t{1} << 20;
    explicit ContingutEntrant(std::size_t max_en_fila) : m_max_en_fila(max_en_fila) {}
    // The whole content, while it is small enough for the row; nothing once it is not.
    std::optional<std::span<const std::uint8_t>> en_fila() const;
    // Hands what is still held to `spill`, before the content is stored.
    Result<void> flush();
    // Takes the next bytes of a content too large for the row, in order.
    virtual Result<void> spill(std::span<const std::uint8_t> bytes) = 0;

private:
    const std::size_t m_max_en_fila;
    std::vector<std::uint8_t> m_held;
    std::uint64_t m_size = 0;
    bool m_spilled = false;
};

// A stored content read in pieces, from any place in it.
class LectorContingut {
public:
    virtual ~LectorContingut() = default;
    std::uint64_t size() const { return m_size; }
    // Fills `out` from byte `at` on, or up to the end: how many bytes it wrote.
    virtual Result<std::size_t> read(std::uint64_t at, std::span<std::uint8_t> out) = 0;

protected:
    explicit LectorContingut(std::uint64_t size) : m_size(size) {}

private:
    std::uint64_t m_size;
};

// A content held in memory, read as a stored one.
class LectorMemoria final : public LectorContingut {
public:
    explicit LectorMemoria(Contingut contingut)
        : LectorContingut(contingut.size()), m_contingut(std::move(contingut)) {}
    Result<std::size_t> read(std::uint64_t at, std::span<std::uint8_t> out) override;

private:
    Contingut m_contingut;
};

// The whole of a stored content, in memory.
Result<Contingut> read_all(LectorContingut& lector);

// The server's database: accounts, and each account's games and saves. Every game row belongs
// to one account, so no query can reach another account's data. Safe to share between threads.
// Two backends: an SQLite file, the embedded default, and a PostgreSQL database that several
// server processes can share.
class Store {
public:
    // `db` is a PostgreSQL connection URI (postgresql://... or postgres://...) or else the path of
    // an SQLite file. Brings the database's schema up to date; fails when it is newer than this
    // server's.
    static Result<std::unique_ptr<Store>> open(const std::string& db);
    virtual ~Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Reads from the database: fails when it does not answer.
    virtual Result<void> ping() = 0;

    // Lets go of the database; every later call fails instead of touching it.
    virtual void close() = 0;

    // False when the name is taken.
    virtual Result<bool> add_account(std::string_view nom, const PasswordHash& password) = 0;
    // Also drops the account's games and saves. False when there is no such account.
    virtual Result<bool> remove_account(std::string_view nom) = 0;
    virtual Result<std::vector<std::string>> list_accounts() = 0;
    virtual Result<std::optional<AccountRecord>> find_account(std::string_view nom) = 0;
    // False when there is no such account.
    virtual Result<bool> set_account_disabled(std::string_view nom, bool desactivat) = 0;
    // `quota` in bytes, 0 for none; nothing puts the account back on the server's default.
    // False when there is no such account.
    virtual Result<bool> set_account_quota(std::string_view nom, std::optional<std::int64_t> quota) = 0;
    // Every account with what it holds, ordered by name.
    virtual Result<std::vector<MidaCompte>> account_sizes() = 0;
    // Replaces an account's password hash only while it still is `previous_hash`, so that a
    // rehash at login never undoes a change made meanwhile. False when it was not replaced.
    virtual Result<bool> update_password(std::int64_t compte, std::span<const std::uint8_t> previous_hash,
                                         const PasswordHash& password) = 0;

    // Listings are ordered by name, byte by byte.
    virtual Result<std::vector<std::string>> list_videojocs(std::int64_t compte) = 0;
    // Also drops the game's saves. False when there is no such game.
    virtual Result<bool> delete_videojoc(std::int64_t compte, std::string_view videojoc) = 0;
    // Empty for a game the account never uploaded to.
    virtual Result<std::vector<PartidaGuardadaAPI>> list_partides(std::int64_t compte,
                                                                  std::string_view videojoc) = 0;

    // The same with each save's size and last change, for the web page.
    virtual Result<std::vector<PartidaDetall>> list_partides_detall(std::int64_t compte,
                                                                    std::string_view videojoc) = 0;

    // Web sessions, kept here so that every server process on the store knows them. Only a
    // hash of a session's token is ever stored: a copy of the database signs no one in.
    // Times are seconds since the epoch. Adding one drops the sessions expired at `ara`.
    virtual Result<void> add_sessio(std::string_view token_hash, std::int64_t compte, std::int64_t caduca,
                                    std::int64_t ara) = 0;
    // The session's account while the session has not expired and the account is enabled.
    virtual Result<std::optional<SessioWeb>> find_sessio(std::string_view token_hash, std::int64_t ara) = 0;
    virtual Result<void> delete_sessio(std::string_view token_hash) = 0;
    // Every session of the account, as after a change of its password.
    virtual Result<void> delete_sessions(std::int64_t compte) = 0;

    // The login throttle's records (see LoginThrottle), kept where every server process on this
    // store shares them and where they outlast a restart. A store that keeps none (false) leaves
    // them to each process's memory.
    virtual bool keeps_login_records() const { return false; }
    // Adds or replaces records by key.
    virtual Result<void> save_login_records(std::span<const RegistreIntents>) { return {}; }
    // Records changed at `since_ms` or later; records older than `forget_before_ms` are dropped.
    virtual Result<std::vector<RegistreIntents>> login_records(std::int64_t since_ms,
                                                               std::int64_t forget_before_ms) {
        (void)since_ms;
        (void)forget_before_ms;
        return std::vector<RegistreIntents>{};
    }

    // As the account's listing sees it: never newer than a listing read after it.
    virtual Result<EstatMagatzem> estat(std::int64_t compte) = 0;

    // Gives the store an identity it never had. For a database put back from a copy: its
    // revisions climb again from the copy's, past values that clients saw before the loss, so
    // only a new identity tells every client for sure that the server lost changes.
    virtual Result<void> renew_identity() = 0;

    // Stores or replaces a save in one transaction, creating the game when needed: Creada or
    // Reemplacada, or Refusada (nothing changed) when the save does not meet `condicions`, or
    // SenseEspai (nothing changed) when it would grow the account's saves past its quota. A
    // write that does not grow them always goes ahead, so that an account over a quota lowered
    // since can still replace saves with smaller ones. The content, made with begin_contingut
    // on this store, is used up whatever the outcome.
    virtual Result<Escriptura> put_partida(std::int64_t compte, std::string_view videojoc,
                                           std::string_view nom, ContingutEntrant& contingut,
                                           std::string_view hash, const Condicions& condicions) = 0;
    // The same for content already in memory.
    Result<Escriptura> put_partida(std::int64_t compte, std::string_view videojoc, std::string_view nom,
                                   std::span<const std::uint8_t> contingut, std::string_view hash,
                                   const Condicions& condicions = {});

    // Somewhere for a save's content to go as it arrives, before put_partida stores it.
    virtual Result<std::unique_ptr<ContingutEntrant>> begin_contingut() = 0;

    // Contents up to this size are kept in the save's own row, which a batch of small saves
    // writes fastest; larger ones go, as they arrive, to storage of their own, written once.
    static constexpr std::size_t MAX_EN_FILA = std::size_t{1} << 20;
    void set_max_en_fila(std::size_t bytes) { m_max_en_fila = bytes; }

    // One save of a batch: what put_partida takes for one save.
    struct PartidaLot {
        std::string nom;
        Contingut contingut;
        std::string hash;
        Condicions condicions;
    };
    // Stores several saves of one game in one transaction, each written or refused on its own
    // conditions as put_partida would do it, and all made durable by one commit: the outcome of
    // each, in order.
    virtual Result<std::vector<Escriptura>> put_partides(std::int64_t compte, std::string_view videojoc,
                                                         std::span<const PartidaLot> partides) = 0;

    // The largest content a save can have in this database.
    virtual std::size_t max_contingut_size() const = 0;
    static constexpr std::size_t MAX_CONTINGUT = std::size_t{8} << 30;

    // A stored content, to be read in pieces while the store serves other calls: no piece
    // read from it ever belongs to another content, even when the save is replaced meanwhile.
    // Nothing when there is no such save.
    virtual Result<std::unique_ptr<LectorContingut>> open_partida(std::int64_t compte,
                                                                  std::string_view videojoc,
                                                                  std::string_view nom) = 0;
    // A copy of the stored content in memory, for callers that need it whole.
    Result<std::optional<Contingut>> read_partida(std::int64_t compte, std::string_view videojoc,
                                                  std::string_view nom);

    // The contents of those of `noms` that exist and fit, in order: a save is left out when it
    // would take the contents read so far past `max_total` bytes.
    virtual Result<std::vector<PartidaGuardadaContingutAPI>> read_partides(std::int64_t compte,
                                                                           std::string_view videojoc,
                                                                           std::span<const std::string> noms,
                                                                           std::size_t max_total) = 0;

    // Esborrada, NoExisteix, or Refusada (nothing changed) when the save does not meet `condicions`.
    virtual Result<Escriptura> delete_partida(std::int64_t compte, std::string_view videojoc,
                                              std::string_view nom, const Condicions& condicions) = 0;
    Result<Escriptura> delete_partida(std::int64_t compte, std::string_view videojoc, std::string_view nom) {
        return delete_partida(compte, videojoc, nom, Condicions{});
    }

    // The history: a save's content that an upload replaces or a deletion removes is kept as
    // a version, in the same transaction, up to this many per save, the oldest dropped first.
    // A refused write keeps nothing; removing a game or an account removes its versions.
    static constexpr std::int64_t VERSIONS_PER_DEFECTE = 20;
    void set_versions_per_partida(std::int64_t versions) { m_versions_per_partida = versions; }
    // Every version of every save of the game, newest first.
    virtual Result<std::vector<VersioAPI>> list_versions(std::int64_t compte, std::string_view videojoc) = 0;
    // Nothing when the game has no such version of that save.
    virtual Result<std::unique_ptr<LectorContingut>> open_versio(std::int64_t compte,
                                                                 std::string_view videojoc,
                                                                 std::string_view nom, std::int64_t id) = 0;
    Result<std::optional<Contingut>> read_versio(std::int64_t compte, std::string_view videojoc,
                                                 std::string_view nom, std::int64_t id);

    // The quota, in bytes of an account's saves, of every account without one of its own; 0
    // for none.
    void set_quota_per_defecte(std::int64_t bytes) { m_quota_per_defecte = bytes; }

protected:
    Store() = default;
    std::int64_t versions_per_partida() const { return m_versions_per_partida; }
    std::int64_t quota_per_defecte() const { return m_quota_per_defecte; }
    std::size_t max_en_fila() const { return m_max_en_fila; }

private:
    std::atomic<std::size_t> m_max_en_fila{MAX_EN_FILA};
    std::atomic<std::int64_t> m_versions_per_partida{VERSIONS_PER_DEFECTE};
    std::atomic<std::int64_t> m_quota_per_defecte{0};
};

}  // namespace rovak::server
