#pragma once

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

// Who the store is and how far it has come: `identitat` is made once, when the database is
// created, and `revisio` grows with every change to the games or saves of any account. A
// database put back from an older copy keeps its identity but goes back in revision, which is
// how a client tells that the server lost changes it had already seen.
struct EstatMagatzem {
    std::string identitat;
    std::int64_t revisio = 0;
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
enum class Escriptura { Creada, Reemplacada, Esborrada, NoExisteix, Refusada };

struct AccountRecord {
    std::int64_t id = 0;
    PasswordHash password;
};

// The server's one database file: accounts, and each account's games and saves. Every game
// row belongs to one account, so no query can reach another account's data. Safe to share
// between threads; calls are serialised on one connection.
class Store {
public:
    static Result<std::unique_ptr<Store>> open(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Reads from the database: fails when it does not answer.
    Result<void> ping();

    // Closes the database file; every later call fails instead of touching it.
    void close();

    // False when the name is taken.
    Result<bool> add_account(std::string_view nom, const PasswordHash& password);
    // Also drops the account's games and saves. False when there is no such account.
    Result<bool> remove_account(std::string_view nom);
    Result<std::vector<std::string>> list_accounts();
    Result<std::optional<AccountRecord>> find_account(std::string_view nom);
    // Replaces an account's password hash only while it still is `previous_hash`, so that a
    // rehash at login never undoes a change made meanwhile. False when it was not replaced.
    Result<bool> update_password(std::int64_t compte, std::span<const std::uint8_t> previous_hash,
                                 const PasswordHash& password);

    // Listings are ordered by name, byte by byte.
    Result<std::vector<std::string>> list_videojocs(std::int64_t compte);
    // Also drops the game's saves. False when there is no such game.
    Result<bool> delete_videojoc(std::int64_t compte, std::string_view videojoc);
    // Empty for a game the account never uploaded to.
    Result<std::vector<PartidaGuardadaAPI>> list_partides(std::int64_t compte, std::string_view videojoc);

    Result<EstatMagatzem> estat();

    // Stores or replaces a save in one transaction, creating the game when needed: Creada or
    // Reemplacada, or Refusada (nothing changed) when the save does not meet `condicions`.
    Result<Escriptura> put_partida(std::int64_t compte, std::string_view videojoc, std::string_view nom,
                                   std::span<const std::uint8_t> contingut, std::string_view hash,
                                   const Condicions& condicions = {});

    // Hands the stored content to `visit` without copying it out of the database first.
    // False when there is no such save.
    using ContingutVisitor = std::function<void(std::span<const std::uint8_t>)>;
    Result<bool> read_partida(std::int64_t compte, std::string_view videojoc, std::string_view nom,
                              const ContingutVisitor& visit);

    // Esborrada, NoExisteix, or Refusada (nothing changed) when the save does not meet `condicions`.
    Result<Escriptura> delete_partida(std::int64_t compte, std::string_view videojoc, std::string_view nom,
                                      const Condicions& condicions = {});

private:
    struct Impl;
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

}  // namespace rovak::server
