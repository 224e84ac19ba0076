#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rk_server/auth.h"
#include "rk_server/login_throttle.h"
#include "support/temp_dir.h"

namespace rovak::server {
namespace {

using std::chrono::milliseconds;

// A throttle that records the delays it would sleep instead of sleeping them.
struct RecordedThrottle {
    std::vector<long> slept;
    LoginThrottle throttle{LoginThrottle::Policy{milliseconds(100), milliseconds(800), milliseconds(5000)},
                           [this](milliseconds delay) { slept.push_back(static_cast<long>(delay.count())); }};

    void attempt(std::string_view usuari, std::string_view address, bool correct) {
        auto turn = throttle.wait_turn(usuari, address);
        if (correct) {
            throttle.succeeded(turn);
        } else {
            throttle.failed(turn);
        }
    }
};

TEST(LoginThrottle, FailuresWaitLongerPerNameAndPerAddressButSuccessesNever) {
    struct Step {
        const char* usuari;
        const char* address;
        bool correct;
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
        std::vector<long> slept;
    };
    const std::vector<Case> cases = {
        {"one name, one address: doubling up to the cap",
         {{"jo", "a", false}, {"jo", "a", false}, {"jo", "a", false}, {"jo", "a", false}, {"jo", "a", false}},
         {100, 200, 400, 800, 800}},
        {"one name guessed from many addresses",
         {{"jo", "a", false}, {"jo", "b", false}, {"jo", "c", false}},
         {100, 200, 400}},
        {"many names guessed from one address",
         {{"jo", "a", false}, {"tu", "a", false}, {"ell", "a", false}},
         {100, 200, 400}},
        {"a correct password after failures waits for nothing and clears the record",
         {{"jo", "a", false}, {"jo", "a", false}, {"jo", "a", true}, {"jo", "a", false}},
         {100, 200, 100}},
        {"others are not slowed by someone's failures",
         {{"jo", "a", false}, {"jo", "a", false}, {"tu", "b", false}},
         {100, 200, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RecordedThrottle recorded;
        for (const auto& step : c.steps) recorded.attempt(step.usuari, step.address, step.correct);
        EXPECT_EQ(recorded.slept, c.slept);
    }
}

TEST(LoginThrottle, ChecksOfAFailedNameTakeTurnsSoParallelGuessesDoNotMultiply) {
    LoginThrottle throttle({milliseconds(1), milliseconds(1), milliseconds(60'000)}, [](milliseconds) {});
    {
        auto first = throttle.wait_turn("jo", "a");
        throttle.failed(first);
    }

    std::atomic<bool> released = false;
    std::atomic<bool> second_saw_release = false;
    std::optional<LoginThrottle::Turn> held;
    held.emplace(throttle.wait_turn("jo", "b"));  // "jo" has failed: this holds its turn
    std::thread second([&] {
        auto turn = throttle.wait_turn("jo", "c");
        second_saw_release = released.load();
    });
    std::this_thread::sleep_for(milliseconds(100));
    released = true;
    held.reset();
    second.join();
    EXPECT_TRUE(second_saw_release);

    // A name that never failed does not queue behind anyone.
    auto a = throttle.wait_turn("nou", "x");
    auto b = throttle.wait_turn("nou", "y");
}

TEST(LoginThrottle, NoTurnIsAwaitedPastTheLongestWait) {
    LoginThrottle throttle({milliseconds(1), milliseconds(1), milliseconds(0)}, [](milliseconds) {});
    {
        auto first = throttle.wait_turn("jo", "a");
        throttle.failed(first);
    }
    auto held = throttle.wait_turn("jo", "a");
    // Held by `held`, yet a second check goes ahead rather than waiting for ever.
    auto second = throttle.wait_turn("jo", "a");
    throttle.succeeded(second);
    EXPECT_EQ(throttle.next_delay("jo", "a"), milliseconds(1));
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
    EXPECT_FALSE((*auth)->authenticate(basic("jo:wrong"), "a").value().has_value());
    EXPECT_EQ(stored_cost(), 1000);

    EXPECT_TRUE((*auth)->authenticate(basic("jo:secret"), "a").value().has_value());
    EXPECT_EQ(stored_cost(), 3000);
    // The new hash verifies the same password, for this process and for a fresh one.
    EXPECT_TRUE((*auth)->authenticate(basic("jo:secret"), "a").value().has_value());
    auto fresh = Authenticator::create(**store, 3000, {milliseconds(0), milliseconds(0)});
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE((*fresh)->authenticate(basic("jo:secret"), "b").value().has_value());
    EXPECT_FALSE((*fresh)->authenticate(basic("jo:wrong"), "b").value().has_value());

    // A lower cost than the stored one never downgrades it.
    auto cheaper = Authenticator::create(**store, 1000, {milliseconds(0), milliseconds(0)});
    ASSERT_TRUE(cheaper.ok());
    EXPECT_TRUE((*cheaper)->authenticate(basic("jo:secret"), "c").value().has_value());
    EXPECT_EQ(stored_cost(), 3000);
}

}  // namespace
}  // namespace rovak::server
