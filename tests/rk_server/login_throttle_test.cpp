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
