#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rk_gui/close_handling.h"
#include "support/temp_dir.h"

namespace rovak::gui {
namespace {

using rovak::test::TempDir;

struct CloseCase {
    ConfigTancarAplicacio mode;
    bool forcar_tancament;  // "Tancar i sortir" was chosen
    bool sync_al_tancar;
    CloseDecision expected;
    bool sync_runs;
};

TEST(CloseHandling, DecidesByModeMenuAndCloseTimeSync) {
    using enum ConfigTancarAplicacio;
    const std::vector<CloseCase> cases = {
        {BackgroundApp, false, false, CloseDecision::Hide, false},
        {BackgroundApp, false, true, CloseDecision::Hide, false},
        {BackgroundApp, true, false, CloseDecision::Close, false},
        {BackgroundApp, true, true, CloseDecision::Close, true},
        {CloseApp, false, false, CloseDecision::Close, false},
        {CloseApp, false, true, CloseDecision::Close, true},
        {CloseApp, true, true, CloseDecision::Close, true},
    };
    TempDir dir;
    // A configuration that cannot be parsed makes the synchronisation fail at
    // once, without a server; its message shows that it ran.
    const auto config = dir / "config.toml";
    rovak::test::write_file(config, "[server\nurl = ");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode) << " forcar "
                                        << c.forcar_tancament << " sync " << c.sync_al_tancar);
        RkGUI app;
        app.config_path = config.string();
        app.config_tancar_aplicacio = c.mode;
        app.forcar_tancament = c.forcar_tancament;
        app.config_sincronitzar_al_tancar = c.sync_al_tancar;
        app.activitat = "abans";

        testing::internal::CaptureStdout();
        EXPECT_EQ(handle_close_request(app), c.expected);
        // A closing window waits for its synchronisation before it goes away.
        EXPECT_EQ(app.tancant, c.expected == CloseDecision::Close);
        EXPECT_EQ(ready_to_close(app), !c.sync_runs);
        EXPECT_EQ(app.activitat, "abans");
        ASSERT_TRUE(settle_commands(app, std::chrono::seconds(30)));
        EXPECT_TRUE(ready_to_close(app));
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_FALSE(app.forcar_tancament);
        if (c.sync_runs) {
            EXPECT_NE(app.activitat, "abans");
            EXPECT_FALSE(app.activitat.empty());
            // Other tests' detached workers may still print their own lines,
            // even between these two, so only their order is checked.
            const auto start = out.find("Sincronitzant jocs...\n");
            ASSERT_NE(start, std::string::npos) << out;
            EXPECT_NE(out.find("Sincronitzant jocs... Fet!\n", start), std::string::npos) << out;
        } else {
            EXPECT_EQ(app.activitat, "abans");
            EXPECT_EQ(out.find("Sincronitzant jocs"), std::string::npos) << out;
        }
        EXPECT_EQ(app.config_tancar_aplicacio, c.mode);

        // A second request while closing posts nothing more.
        if (c.expected == CloseDecision::Close) {
            EXPECT_EQ(handle_close_request(app), CloseDecision::Close);
            EXPECT_TRUE(ready_to_close(app));
        }
    }
}

}  // namespace
}  // namespace rovak::gui
