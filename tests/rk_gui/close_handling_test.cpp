#include <gtest/gtest.h>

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
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_FALSE(app.forcar_tancament);
        if (c.sync_runs) {
            EXPECT_NE(app.activitat, "abans");
            EXPECT_FALSE(app.activitat.empty());
            EXPECT_EQ(out, "Sincronitzant jocs...\nSincronitzant jocs... Fet!\n");
        } else {
            EXPECT_EQ(app.activitat, "abans");
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(app.config_tancar_aplicacio, c.mode);
    }
}

}  // namespace
}  // namespace rovak::gui
