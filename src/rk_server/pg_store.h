/*
 * Declares the PostgreSQL implementation of the Store interface. A caller obtains it from open as
 * a Store pointer and then works through the virtual methods. The one data member declared here is
 * a connection pool, and with_connection is the private helper that lends one of its connections
 * to a callable. Most answers travel inside a Result, which keeps a failed operation apart from a
 * negative or empty answer. Larger contents have their own path: begin_contingut hands out an
 * object to fill, put_partida takes it, and open_partida or open_versio gives back a reader.
 */
#pragma once

#include <memory>
#include <string>

#include "rk_server/pg_pool.h"
#include "rk_server/store.h"

namespace rovak::server {

// The store in a PostgreSQL database, which several server processes may share behind a load
// balancer. Every write that depends on what a save holds first locks its account's row, so
// that the writes of one account happen one after the other whichever process makes them: a
// precondition checked inside the transaction still holds when it commits.
class PgStore final : public Store {
public:
    // The constructor is private, so this is the way in for outside code; std::make_unique, not
    // being a member, cannot reach that constructor either.
    static Result<std::unique_ptr<Store>> open(const std::string& uri);

    Result<void> ping() override;
    void close() override;
    Result<bool> add_account(std::string_view nom, const PasswordHash& password) override;
    Result<bool> remove_account(std::string_view nom) override;
    Result<std::vector<std::string>> list_accounts() override;
    // Three outcomes must stay distinct: a failed Result, a successful one holding an empty
    // optional, and one holding a record. Test the Result before the optional.
    Result<std::optional<AccountRecord>> find_account(std::string_view nom) override;
    Result<bool> set_account_disabled(std::string_view nom, bool desactivat) override;
    // An empty optional and a quota of 0 are different arguments, so neither may stand in for the
    // other.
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
    // compte, caduca and ara share one integer type, so a call with two of them swapped still
    // compiles.
    Result<void> add_sessio(std::string_view token_hash, std::int64_t compte, std::int64_t caduca,
                            std::int64_t ara) override;
    Result<std::optional<SessioWeb>> find_sessio(std::string_view token_hash, std::int64_t ara) override;
    Result<void> delete_sessio(std::string_view token_hash) override;
    Result<void> delete_sessions(std::int64_t compte) override;
    Result<EstatMagatzem> estat(std::int64_t compte) override;
    Result<void> renew_identity() override;
    bool keeps_login_records() const override { return true; }
    Result<void> save_login_records(std::span<const RegistreIntents> records) override;
    Result<std::vector<RegistreIntents>> login_records(std::int64_t since_ms,
                                                       std::int64_t forget_before_ms) override;
    using Store::put_partida;
    // The using-declaration keeps the base class's other overloads callable on a PgStore, since
    // this override would otherwise hide them by name. contingut is a non-const reference: the
    // caller keeps ownership, and the call may change it.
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
    // Both parameters are strings, so exchanging them would go unnoticed by the compiler.
    PgStore(std::string uri, std::string shown);
    // Runs `body` on a borrowed connection.
    template <typename F>
    auto with_connection(F&& body) -> decltype(body(std::declval<PgConnection&>()));
    PgPool m_pool;
};

}  // namespace rovak::server
