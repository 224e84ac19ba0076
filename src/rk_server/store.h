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

    // Stores or replaces a save in one transaction, creating the game when needed.
    // True when the save is new.
    Result<bool> put_partida(std::int64_t compte, std::string_view videojoc, std::string_view nom,
                             std::span<const std::uint8_t> contingut, std::string_view hash);

    // Hands the stored content to `visit` without copying it out of the database first.
    // False when there is no such save.
    using ContingutVisitor = std::function<void(std::span<const std::uint8_t>)>;
    Result<bool> read_partida(std::int64_t compte, std::string_view videojoc, std::string_view nom,
                              const ContingutVisitor& visit);

    // False when there is no such save.
    Result<bool> delete_partida(std::int64_t compte, std::string_view videojoc, std::string_view nom);

private:
    struct Impl;
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

}  // namespace rovak::server
