#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_portal.h"
#include "rk_gui/platform/theme.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace rovak::test {
namespace {

class ThemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (old != nullptr) m_saved = old;
    }
    void TearDown() override {
        if (m_saved) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", m_saved->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }
    std::optional<std::string> m_saved;
};

TEST_F(ThemeTest, ReadsTheSchemeThePortalReports) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    for (std::uint32_t scheme : {0u, 1u, 2u}) {
        FakePortal portal(bus.address(), scheme);
        EXPECT_EQ(gui::read_color_scheme(2000), scheme);
    }
}

TEST_F(ThemeTest, NothingWhenNoOneAnswers) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(gui::read_color_scheme(200), std::nullopt);

    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EQ(gui::read_color_scheme(200), std::nullopt);

    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // A bus without a portal, then a portal that never replies.
    EXPECT_EQ(gui::read_color_scheme(200), std::nullopt);
    FakePortal silent(bus.address(), std::nullopt);
    EXPECT_EQ(gui::read_color_scheme(200), std::nullopt);
}

}  // namespace
}  // namespace rovak::test
