#include <gtest/gtest.h>

#include <optional>

#include "rk_server/auth.h"
#include "rk_server/login_throttle.h"
#include "support/temp_dir.h"

namespace rovak::server {
namespace {

using std::chrono::milliseconds;

// A throttle on a clock that moves only when the test moves it.
struct SteppedThrottle {
    LoginThrottle::Clock::time_point now{};
    LoginThrottle throttle{LoginThrottle::Policy{milliseconds(100), milliseconds(800)},
                           [this] { return now; }};

    // The wait the check was told of: 0 when it ran, with the given outcome.
    long attempt(std::string_view usuari, std::string_view address, bool correct) {
        auto turn =
            throttle.begin(usuari, address, std::string(usuari) + ":" + (correct ? "right" : "wrong"));
        if (turn.retry_after().count() > 0) return static_cast<long>(turn.retry_after().count());
        if (correct) {
            throttle.succeeded(turn);
        } else {
            throttle.failed(turn);
        }
        return 0;
    }
};

TEST(LoginThrottle, FailuresShutANameAndAnAddressOutForLongerAndLongerWithoutWaiting) {
    struct Step {
        long advance_ms;  // before the attempt
        const char* usuari;
        const char* address;
        bool correct;
        long retry_after;  // what the attempt is told; 0: it ran
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"one name, one address: doubling up to the cap",
         {{0, "jo", "a", false, 0},
          {50, "jo", "a", false, 50},
          {50, "jo", "a", false, 0},
          {0, "jo", "a", false, 200},
          {200, "jo", "a", false, 0},
          {400, "jo", "a", false, 0},
          {800, "jo", "a", false, 0},
          {0, "jo", "a", false, 800}}},
        {"one name guessed from many addresses",
         {{0, "jo", "a", false, 0},
          {10, "jo", "b", false, 90},
          {90, "jo", "c", false, 0},
          {0, "jo", "d", false, 200}}},
        {"many names guessed from one address",
         {{0, "jo", "a", false, 0},
          {10, "tu", "a", false, 90},
          {90, "ell", "a", false, 0},
          {0, "nou", "a", true, 200}}},
        {"others are not slowed by someone's failures",
         {{0, "jo", "a", false, 0}, {0, "tu", "b", false, 0}, {0, "ell", "c", true, 0}}},
        {"the owner's address, once known, is not held back by guesses at the name from elsewhere",
         {{0, "jo", "casa", true, 0},
          {0, "jo", "lladre", false, 0},
          {0, "jo", "lladre", false, 100},
          {0, "jo", "altre", true, 100},
          {0, "jo", "casa", true, 0}}},
        {"a success clears the name's record but not the address's",
         {{0, "jo", "a", false, 0},
          {100, "jo", "a", true, 0},
          {0, "jo", "b", false, 0},
          {0, "jo", "b", false, 100},
          {0, "tu", "a", false, 0},
          {0, "ell", "a", false, 200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SteppedThrottle stepped;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            stepped.now += milliseconds(step.advance_ms);
            EXPECT_EQ(stepped.attempt(step.usuari, step.address, step.correct), step.retry_after)
                << "step " << i;
        }
    }
}

// One guess at a name is checked at a time, so that twenty connections guessing at once cost no
// more processor time than one; the same credentials, as a client's parallel requests send
// them, run side by side, and other names and clean addresses never wait.
TEST(LoginThrottle, GuessesAtOneNameAreCheckedOneAtATime) {
    SteppedThrottle stepped;
    auto& throttle = stepped.throttle;
    std::optional<LoginThrottle::Turn> held;
    held.emplace(throttle.begin("jo", "a", "guess 1"));
    EXPECT_EQ(held->retry_after(), milliseconds(0));
    EXPECT_GT(throttle.begin("jo", "b", "guess 2").retry_after(), milliseconds(0));
    EXPECT_EQ(throttle.begin("jo", "a", "guess 1").retry_after(), milliseconds(0));
    EXPECT_EQ(throttle.begin("tu", "a", "guess 3").retry_after(), milliseconds(0));
    held.reset();
    EXPECT_EQ(throttle.begin("jo", "b", "guess 2").retry_after(), milliseconds(0));

    // Once an address has failed, its checks take turns too, whatever the name.
    stepped.attempt("ell", "c", false);
    stepped.now += milliseconds(100);
    held.emplace(throttle.begin("nou", "c", "guess 4"));
    EXPECT_EQ(held->retry_after(), milliseconds(0));
    EXPECT_GT(throttle.begin("altre", "c", "guess 5").retry_after(), milliseconds(0));
}

TEST(LoginThrottle, FailuresAreForgottenAfterAWhile) {
    SteppedThrottle stepped;
    for (int i = 0; i < 4; ++i) {
        stepped.now += milliseconds(1000);
        stepped.attempt("jo", "a", false);
    }
    EXPECT_EQ(stepped.throttle.next_delay("jo", "a"), milliseconds(800));
    stepped.now += std::chrono::seconds(901);
    EXPECT_EQ(stepped.throttle.next_delay("jo", "a"), milliseconds(100));
}

// A throttle whose budget lets two new logins be checked at once.
struct BudgetedThrottle {
    LoginThrottle::Clock::time_point now{};
    LoginThrottle throttle{budgeted(), [this] { return now; }};

    static LoginThrottle::Policy budgeted() {
        LoginThrottle::Policy policy{milliseconds(100), milliseconds(800)};
        policy.new_checks = 2;
        return policy;
    }
    void sign_in(std::string_view usuari, std::string_view address) {
        auto turn = throttle.begin(usuari, address, "right");
        ASSERT_EQ(turn.retry_after(), milliseconds(0));
        throttle.succeeded(turn);
    }
};

// Guesses at many names from many addresses trip no shut-out, so new logins share a budget of
// derivations: beyond it they are told to come back in a second, unchecked, while a pair that
// has signed in before, and any check once one under way ends, go ahead.
TEST(LoginThrottle, NewLoginsBeyondTheBudgetAreToldToRetryWithoutRunning) {
    BudgetedThrottle budget;
    auto& throttle = budget.throttle;
    budget.sign_in("jo", "10.0.0.1");

    std::optional<LoginThrottle::Turn> first(throttle.begin("g1", "198.51.100.1", "guess 1"));
    std::optional<LoginThrottle::Turn> second(throttle.begin("g2", "203.0.113.1", "guess 2"));
    ASSERT_EQ(first->retry_after(), milliseconds(0));
    ASSERT_EQ(second->retry_after(), milliseconds(0));

    // Spent: a new login waits, and one whose right password is remembered is turned away alike.
    const auto refused = throttle.begin("nou", "192.0.2.1", "guess 3");
    EXPECT_EQ(refused.retry_after(), milliseconds(1000));
    EXPECT_TRUE(refused.budget_spent());
    EXPECT_EQ(throttle.budget_wait("nou", "192.0.2.1"), milliseconds(1000));
    // A refusal for the budget is no failure: the name and address get no delay from it.
    EXPECT_EQ(throttle.next_delay("nou", "192.0.2.1"), milliseconds(100));
    // The known pair passes, checked or remembered.
    EXPECT_EQ(throttle.begin("jo", "10.0.0.1", "right").retry_after(), milliseconds(0));
    EXPECT_EQ(throttle.budget_wait("jo", "10.0.0.1"), milliseconds(0));

    // Ended, failed or dropped, a check gives its share back.
    throttle.failed(*first);
    first.reset();
    budget.now += milliseconds(100);
    EXPECT_EQ(throttle.budget_wait("nou", "192.0.2.1"), milliseconds(0));
    std::optional<LoginThrottle::Turn> third(throttle.begin("nou", "192.0.2.1", "guess 3"));
    EXPECT_EQ(third->retry_after(), milliseconds(0));
    second.reset();
    third.reset();
    EXPECT_EQ(throttle.begin("altre", "192.0.2.9", "guess 4").retry_after(), milliseconds(0));
}

// A crowd of guessers in one address block holds all but one share, so someone else's first
// login finds room; the pairs it signs in keep their way past the budget for as long as they
// keep signing in, even when only a remembered check lets them in.
TEST(LoginThrottle, OneAddressBlockLeavesRoomForOthersAndSignedInPairsStayKnown) {
    BudgetedThrottle budget;
    auto& throttle = budget.throttle;
    budget.sign_in("jo", "10.0.0.1");
    const auto held = throttle.begin("g1", "198.51.100.1", "guess 1");
    ASSERT_EQ(held.retry_after(), milliseconds(0));
    EXPECT_EQ(throttle.begin("g2", "198.51.100.2", "guess 2").retry_after(), milliseconds(1000));
    EXPECT_EQ(throttle.begin("g3", "2001:db8::1", "guess 3").retry_after(), milliseconds(0));

    // Fifteen minutes on, a pair not seen since is new again; one seen meanwhile is not.
    budget.sign_in("tu", "10.0.0.2");
    budget.now += std::chrono::seconds(600);
    throttle.signed_in("jo", "10.0.0.1");
    budget.now += std::chrono::seconds(600);
    const auto other = throttle.begin("g4", "203.0.113.4", "guess 4");
    ASSERT_EQ(other.retry_after(), milliseconds(0));
    EXPECT_EQ(throttle.budget_wait("jo", "10.0.0.1"), milliseconds(0));
    EXPECT_EQ(throttle.budget_wait("tu", "10.0.0.2"), milliseconds(1000));
}

// Guessers spread over the addresses of one block pay as one address would: each failed new
// login shuts the block's new logins out, doubling, while its known pairs and other blocks go on.
TEST(LoginThrottle, FailedNewLoginsShutTheirBlockOutOfNewLogins) {
    BudgetedThrottle budget;
    auto& throttle = budget.throttle;
    budget.sign_in("jo", "198.51.100.7");
    auto fail = [&](const char* usuari, const char* address) {
        auto turn = throttle.begin(usuari, address, "wrong");
        if (turn.retry_after().count() == 0) throttle.failed(turn);
        return turn.retry_after();
    };
    EXPECT_EQ(fail("g1", "198.51.100.1"), milliseconds(0));
    const auto next = throttle.begin("g2", "198.51.100.2", "wrong");
    EXPECT_EQ(next.retry_after(), milliseconds(100));
    EXPECT_TRUE(next.budget_spent());
    EXPECT_EQ(throttle.budget_wait("tu", "198.51.100.3"), milliseconds(100));
    EXPECT_EQ(throttle.begin("jo", "198.51.100.7", "right").retry_after(), milliseconds(0));
    EXPECT_EQ(throttle.begin("g3", "203.0.113.1", "wrong").retry_after(), milliseconds(0));
    budget.now += milliseconds(100);
    EXPECT_EQ(fail("g2", "198.51.100.2"), milliseconds(0));
    EXPECT_EQ(fail("g4", "198.51.100.4"), milliseconds(200));
}

TEST(LoginThrottle, AddressBlocks) {
    const std::vector<std::pair<const char*, const char*>> same = {
        {"198.51.100.1", "198.51.100.254"},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9"},
        {"host.example", "host.example"},
    };
    const std::vector<std::pair<const char*, const char*>> apart = {
        {"198.51.100.1", "198.51.101.1"},
        {"2001:db8:1:2::1", "2001:db8:1:3::1"},
        {"10.0.0.1", "::ffff:10.0.0.1"},
        {"198.51.100.1", "198.51.100"},
        {"", "0.0.0.0"},
    };
    for (const auto& [a, b] : same)
        EXPECT_EQ(LoginThrottle::address_block(a), LoginThrottle::address_block(b)) << a << " " << b;
    for (const auto& [a, b] : apart)
        EXPECT_NE(LoginThrottle::address_block(a), LoginThrottle::address_block(b)) << a << " " << b;
}

std::string basic(std::string_view usuari_contrasenya) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < usuari_contrasenya.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(usuari_contrasenya[i]) << 16;
        if (i + 1 < usuari_contrasenya.size())
            n |= static_cast<unsigned char>(usuari_contrasenya[i + 1]) << 8;
        if (i + 2 < usuari_contrasenya.size()) n |= static_cast<unsigned char>(usuari_contrasenya[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < usuari_contrasenya.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < usuari_contrasenya.size() ? alphabet[n & 63] : '=';
    }
    return "Basic " + out;
}

TEST(PasswordUpgrade, AWeakerStoredHashIsReplacedAtTheNextSuccessfulLoginOnly) {
    test::TempDir dir;
    auto store = Store::open((dir / "store.db").string());
    ASSERT_TRUE(store.ok()) << store.error().message;
    auto old_hash = hash_password("secret", 1000);
    ASSERT_TRUE(old_hash.ok());
    ASSERT_TRUE((*store)->add_account("jo", *old_hash).value());
    auto stored_cost = [&] { return (*store)->find_account("jo").value()->password.iteracions; };

    auto auth = Authenticator::create(**store, 3000, {milliseconds(0), milliseconds(0)});
    ASSERT_TRUE(auth.ok());
    EXPECT_FALSE((*auth)->authenticate(basic("jo:wrong"), "a").value().compte.has_value());
    EXPECT_EQ(stored_cost(), 1000);

    EXPECT_TRUE((*auth)->authenticate(basic("jo:secret"), "a").value().compte.has_value());
    EXPECT_EQ(stored_cost(), 3000);
    // The new hash verifies the same password, for this process and for a fresh one.
    EXPECT_TRUE((*auth)->authenticate(basic("jo:secret"), "a").value().compte.has_value());
    auto fresh = Authenticator::create(**store, 3000, {milliseconds(0), milliseconds(0)});
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE((*fresh)->authenticate(basic("jo:secret"), "b").value().compte.has_value());
    EXPECT_FALSE((*fresh)->authenticate(basic("jo:wrong"), "b").value().compte.has_value());

    // A lower cost than the stored one never downgrades it.
    auto cheaper = Authenticator::create(**store, 1000, {milliseconds(0), milliseconds(0)});
    ASSERT_TRUE(cheaper.ok());
    EXPECT_TRUE((*cheaper)->authenticate(basic("jo:secret"), "c").value().compte.has_value());
    EXPECT_EQ(stored_cost(), 3000);
}

// A password this process already knows to be right is still turned away, unchecked, while its
// name is shut out: answering it would tell a right guess from a wrong one at full speed. The
// owner's own machine is not shut out by the guesses.
TEST(Authenticator, ARememberedPasswordIsTurnedAwayWhileItsNameIsShutOutSaveFromItsOwnAddress) {
    test::TempDir dir;
    auto store = Store::open((dir / "store.db").string());
    ASSERT_TRUE(store.ok()) << store.error().message;
    auto hash = hash_password("secret", 1000);
    ASSERT_TRUE(hash.ok());
    ASSERT_TRUE((*store)->add_account("jo", *hash).value());
    auto auth = Authenticator::create(**store, 1000, {milliseconds(60'000), milliseconds(60'000)});
    ASSERT_TRUE(auth.ok());

    EXPECT_TRUE((*auth)->authenticate(basic("jo:secret"), "casa").value().compte.has_value());
    auto guess = (*auth)->authenticate(basic("jo:wrong"), "lladre").value();
    EXPECT_FALSE(guess.compte.has_value());
    EXPECT_EQ(guess.retry_after, milliseconds(0));

    for (const char* address : {"lladre", "altre"}) {
        auto turned_away = (*auth)->authenticate(basic("jo:secret"), address).value();
        EXPECT_FALSE(turned_away.compte.has_value()) << address;
        EXPECT_GT(turned_away.retry_after, milliseconds(59'000)) << address;
    }
    EXPECT_TRUE((*auth)->authenticate(basic("jo:secret"), "casa").value().compte.has_value());
}

}  // namespace
}  // namespace rovak::server
