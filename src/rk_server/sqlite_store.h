#pragma once

#include <memory>
#include <string>

#include "rk_server/store.h"

namespace rovak::server {

// The store in one SQLite file: the embedded default, for one server process. Calls are
// serialised on one connection; the account commands may write to the file meanwhile. Contents
// too large for a row live in files of their own in the folder beside it named after it
// ("<database>-continguts"), each written once, as it arrives.
class SqliteStore final : public Store {
public:
    static Result<std::unique_ptr<Store>> open(const std::string& path);
    // Copies the store at `path` into a new file `out` (replacing it only once the copy is
    // whole and on stable storage) with SQLite's online backup: the copy is the database as it
    // was at one moment, even while servers write to it. It is a single file, with no
    // write-ahead log beside it, and has an identity of its own, so that a server later put
    // back from it shows every client that it lost changes (see renew_identity).
    // Contents kept in files go to the folder beside `out` named after it, which goes back in
    // place with it.
    static Result<void> backup(const std::string& path, const std::string& out);
    ~SqliteStore() override;

    Result<void> ping() override;
    void close() override;
    Result<bool> add_account(std::string_view nom, const PasswordHash& password) override;
    Result<bool> remove_account(std::string_view nom) override;
    Result<std::vector<std::string>> list_accounts() override;
    Result<std::optional<AccountRecord>> find_account(std::string_view nom) override;
    Result<bool> set_account_disabled(std::string_view nom, bool desactivat) override;
    Result<bool> set_account_quota(std::string_view nom, std::optional<std::int64_t> quota) override;
    Result<std::vector<MidaCompte>> account_sizes() override;
    Result<bool> update_password(std::int64_t compte, std::span<const std::uint8_t> previous_hash,
                                 const PasswordHash& password) override;
    Result<std::vector<std::string>> list_videojocs(std::int64_t compte) override;
    Result<bool> delete_videojoc(std::int64_t compte, std::string_view videojoc) override;
    Result<std::vector<PartidaGuardadaAPI>> list_partides(std::int64_t compte,
                                                          std::string_view videojoc) override;
    Result<std::vector<PartidaDetall>> list_partides_detall(std::int64_t compte,
                                                            std::string_view videojoc) override;
    Result<void> add_sessio(std::string_view token_hash, std::int64_t compte, std::int64_t caduca,
                            std::int64_t ara) override;
    Result<std::optional<SessioWeb>> find_sessio(std::string_view token_hash, std::int64_t ara) override;
    Result<void> delete_sessio(std::string_view token_hash) override;
    Result<void> delete_sessions(std::int64_t compte) override;
    Result<EstatMagatzem> estat(std::int64_t compte) override;
    Result<void> renew_identity() override;
    using Store::put_partida;
    Result<Escriptura> put_partida(std::int64_t compte, std::string_view videojoc, std::string_view nom,
                                   ContingutEntrant& contingut, std::string_view hash,
                                   const Condicions& condicions) override;
    Result<std::unique_ptr<ContingutEntrant>> begin_contingut() override;
    Result<std::vector<Escriptura>> put_partides(std::int64_t compte, std::string_view videojoc,
                                                 std::span<const PartidaLot> partides) override;
    std::size_t max_contingut_size() const override;
    Result<std::unique_ptr<LectorContingut>> open_partida(std::int64_t compte, std::string_view videojoc,
                                                          std::string_view nom) override;
    Result<std::vector<PartidaGuardadaContingutAPI>> read_partides(std::int64_t compte,
                                                                   std::string_view videojoc,
                                                                   std::span<const std::string> noms,
                                                                   std::size_t max_total) override;
    using Store::delete_partida;
    Result<Escriptura> delete_partida(std::int64_t compte, std::string_view videojoc, std::string_view nom,
                                      const Condicions& condicions) override;
    Result<std::vector<VersioAPI>> list_versions(std::int64_t compte, std::string_view videojoc) override;
    Result<std::unique_ptr<LectorContingut>> open_versio(std::int64_t compte, std::string_view videojoc,
                                                         std::string_view nom, std::int64_t id) override;

private:
    struct Impl;
    explicit SqliteStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

}  // namespace rovak::server
