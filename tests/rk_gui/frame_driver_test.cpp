/*
 * Drives the program's ui() frame by frame with no window and checks what each frame does to the
 * application and to the window's controls. The fixture sets up an ImGui context, fonts and a
 * configuration on disk, and replaces the window's callbacks with counters. run_frame draws one
 * frame and then settles the commands it posted, so a test sees their results at once; the closing
 * test draws by hand to look at the moment in between. Checks on what was drawn read ImGui's draw
 * data and the recorded interface items.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <imgui.h>

#include "rk_gui/fonts.h"
#include "rk_gui/frame_driver.h"
#include "rk_gui/style.h"
#include "rovak/config.h"
#include "support/temp_dir.h"

namespace rovak::gui {
namespace {

using rovak::test::TempDir;

// The frame driver in a toolkit context with no window: the program's fonts,
// a fixed display, a configuration whose server refuses connections at once,
// and one enabled game whose folder exists.
class FrameDriverTest : public testing::Test {
protected:
    void SetUp() override {
        // Comes first, since GetIO and the font atlas belong to the current context.
        m_context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // A null name keeps ImGui from reading or writing its settings file, so runs do not affect
        // each other.
        io.IniFilename = nullptr;
        // With no backend to fill them in, NewFrame needs the display size and the time step set
        // here.
        io.DisplaySize = ImVec2(900.0f, 700.0f);
        io.DeltaTime = 1.0f / 60.0f;
        auto fonts = load_fonts(*io.Fonts);
        ASSERT_TRUE(fonts.ok()) << fonts.error().message;

        const auto game = m_dir / "jocs" / "Partides";
        std::filesystem::create_directories(game);
        rovak::test::write_file(game / "slot1.sav", "partida");
        RovakConfig config = RovakConfig::default_();
        config.server = ServerConfig{"http://127.0.0.1:1", "jugador", "secret"};
        config.videojocs_habilitats.list.push_back(VideojocConfig{"Partides", game.string(), {}});
        // Written before the first frame, whose dashboard preparation loads the enabled game.
        ASSERT_TRUE(write_config(config, (m_dir / "config.toml").string()).ok());
        app.config_path = (m_dir / "config.toml").string();

        // The frame holds a pointer to storage and callbacks that capture the fixture, so both
        // must outlive its use.
        frame.storage = &storage;
        frame.hide_window = [this] { ++hides; };
        frame.request_close = [this] { ++close_requests; };
        frame.start_listener = [this]() -> Result<void> {
            ++listener_starts;
            return {};
        };
    }

    void TearDown() override {
        // The atlas belongs to the context, so the fonts are forgotten before the context and its
        // atlas go.
        forget_fonts();
        ImGui::DestroyContext(m_context);
    }

    // One frame, then the work it posted, run and applied as the next frame would.
    void run_frame() {
        ImGui::NewFrame();
        ui(app, frame);
        ImGui::Render();
        // A failed assertion here leaves only this helper; the test is marked as failed but runs
        // on.
        ASSERT_TRUE(settle_commands(app, std::chrono::seconds(30)));
    }

    // Whether the last frame drew some face's fallback glyph, which the toolkit
    // puts wherever a character has no glyph in the atlas.
    static bool drew_a_missing_glyph() {
        // Each glyph is recognised by its top left corner in the texture. Exact comparison of the
        // floats works because ImGui copies a glyph's coordinates into the vertices as they are,
        // unless clipping cuts the glyph.
        std::vector<ImVec2> fallbacks;
        for (const FontRole role : {FontRole::Regular, FontRole::Strong, FontRole::Button, FontRole::Heading,
                                    FontRole::Monospace}) {
            const ImFontGlyph* glyph = rk_font(role)->FallbackGlyph;
            fallbacks.emplace_back(glyph->U0, glyph->V0);
        }
        // The draw data belongs to the last Render and stays valid until the next NewFrame.
        const ImDrawData* data = ImGui::GetDrawData();
        for (int i = 0; i < data->CmdListsCount; ++i) {
            for (const ImDrawVert& vertex : data->CmdLists[i]->VtxBuffer) {
                for (const ImVec2& uv : fallbacks) {
                    if (vertex.uv.x == uv.x && vertex.uv.y == uv.y) return true;
                }
            }
        }
        return false;
    }

    // Matches part of a label, so a row can be found by a piece of its text.
    bool labelled(const std::string& label) {
        for (const UiItem& item : ui_items()) {
            if (item.label.find(label) != std::string::npos) return true;
        }
        return false;
    }

    // Declared before storage, whose initialiser below already uses the folder's path.
    TempDir m_dir;
    ImGuiContext* m_context = nullptr;
    Storage storage{(m_dir / "store.json").string()};
    RkGUI app;
    FrameContext frame;
    int hides = 0;
    int close_requests = 0;
    int listener_starts = 0;
};

TEST_F(FrameDriverTest, StartsTheListenerOnceInTheFirstFrame) {
    testing::internal::CaptureStdout();
    run_frame();
    const std::string out = testing::internal::GetCapturedStdout();
    // Looking for the text at position 0 only checks that the output begins with it; more may
    // follow.
    EXPECT_EQ(out.rfind("Instancia principal: iniciant thread d'instancia única.\n", 0), 0u) << out;
    EXPECT_TRUE(app.instancia_unica_iniciada);
    run_frame();
    EXPECT_EQ(listener_starts, 1);
}

TEST_F(FrameDriverTest, AListenerThatCannotStartIsFatal) {
    // Replaces the fixture's counting callback, so the error reaches the driver in the first
    // frame.
    frame.start_listener = []() -> Result<void> { return make_error("sense fils"); };
    run_frame();
    ASSERT_TRUE(frame.fatal.has_value());
    EXPECT_EQ(frame.fatal->message, "sense fils");
}

TEST_F(FrameDriverTest, KeepsOnlyTheLastWorkerMessage) {
    auto [sender, receiver] = make_channel<std::string>();
    app.sync_receiver = std::move(receiver);
    // Both messages are waiting before the frame runs, so one frame has to empty the channel and
    // keep the later one.
    sender.send("primer informe");
    sender.send("segon informe");
    run_frame();
    EXPECT_EQ(app.activitat, "segon informe");
    // A frame with nothing new to receive must leave the shown text alone.
    run_frame();
    EXPECT_EQ(app.activitat, "segon informe");
}

TEST_F(FrameDriverTest, StartsTheWorkerWhenAPeriodIsSet) {
    run_frame();
    // The first frame runs with the default settings, which start no worker.
    EXPECT_FALSE(app.sync_thread_iniciat);
    app.config_sincronitzar_cada_x_minuts = 2;
    run_frame();
    EXPECT_TRUE(app.sync_thread_iniciat);
    EXPECT_TRUE(app.sync_sender.has_value());
    EXPECT_TRUE(app.sync_receiver.has_value());
    // Told to stop, the worker ends at its first look at the commands.
    app.config_sincronitzar_cada_x_minuts = 0;
    app.config_sync_thread();
}

TEST_F(FrameDriverTest, ACloseRequestHidesOrClosesByMode) {
    // Set once for both frames below: the driver does not clear it, so changing the mode alone
    // changes the outcome.
    frame.close_requested = true;
    run_frame();
    EXPECT_EQ(hides, 1);
    EXPECT_FALSE(frame.close_now);

    app.config_tancar_aplicacio = ConfigTancarAplicacio::CloseApp;
    run_frame();
    EXPECT_EQ(hides, 1);
    EXPECT_TRUE(frame.close_now);
}

TEST_F(FrameDriverTest, AClosingWindowWaitsForItsSynchronisationAndSaysSo) {
    app.config_tancar_aplicacio = ConfigTancarAplicacio::CloseApp;
    app.config_sincronitzar_al_tancar = true;
    frame.close_requested = true;
    testing::internal::CaptureStdout();
    // Drawn by hand because run_frame would settle the synchronisation before the waiting state
    // could be seen.
    ImGui::NewFrame();
    ui(app, frame);
    ImGui::Render();
    // The synchronisation was posted in this frame, so the window stays and tells why.
    EXPECT_FALSE(frame.close_now);
    EXPECT_TRUE(app.tancant);
    EXPECT_TRUE(labelled("Esperant que acabi la sincronització per tancar…"));
    // On one line, with the ways out beside it.
    for (const UiItem& item : ui_items()) {
        if (item.label == "Esperant que acabi la sincronització per tancar…") {
            // Text wrapped onto a second line would be at least two line heights tall, so 1.5
            // tells the two cases apart.
            EXPECT_LT(item.max.y - item.min.y, 1.5f * ImGui::GetTextLineHeight());
        }
    }
    EXPECT_TRUE(labelled("Acabar en segon pla"));
    EXPECT_TRUE(labelled("No tancar"));

    // The window's request is withdrawn, yet the next frame closes: once begun, the closing goes
    // on by itself when the synchronisation ends.
    frame.close_requested = false;
    ASSERT_TRUE(settle_commands(app, std::chrono::seconds(30)));
    run_frame();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(frame.close_now);
    // The server refuses connections, so this also shows that a synchronisation that cannot reach
    // it still lets the window close and leaves a report.
    EXPECT_FALSE(app.activitat.empty());
}

TEST_F(FrameDriverTest, DispatchesScreensAndTheirPreparation) {
    run_frame();
    // The dashboard's preparation loaded the enabled game.
    ASSERT_EQ(app.videojocs_habilitats.size(), 1u);
    EXPECT_EQ(app.videojocs_habilitats[0].nom, "Partides");
    // After a frame the previous screen equals the current one, which is how the driver knows that
    // a screen has already been entered.
    EXPECT_EQ(app.pantalla_anterior, Pantalla::Dashboard);

    app.pantalla = Pantalla::Configuracio;
    run_frame();
    EXPECT_EQ(app.pantalla_anterior, Pantalla::Configuracio);

    app.pantalla = Pantalla::EditarJoc;
    run_frame();
    EXPECT_EQ(app.pantalla_anterior, Pantalla::EditarJoc);
}

TEST_F(FrameDriverTest, EveryTextOfEveryScreenHasItsGlyphs) {
    // A letter outside the atlas is caught, so the check below can fail.
    app.activitat = "Ж";
    run_frame();
    ASSERT_TRUE(drew_a_missing_glyph());

    // Puts the report's symbols on screen together, so the glyph check covers them along with the
    // fixed texts.
    app.activitat =
        "* Partides:\n    ⬆ Pujar partida local: slot1.sav\n    ⚠ Conflicte: b\n    ✔ Partida OK: c\n"
        "    ⬇ Descarregar partida remota: d\n    ❌ Eliminar remot: e";
    app.config_url = "http://127.0.0.1:1";
    for (const Pantalla pantalla : {Pantalla::Dashboard, Pantalla::EditarJoc, Pantalla::Configuracio}) {
        app.pantalla = pantalla;
        run_frame();
        // The first frame enters the screen and settles what it posted; the second draws the
        // result.
        run_frame();
        EXPECT_FALSE(drew_a_missing_glyph()) << "screen " << static_cast<int>(pantalla);
        if (pantalla == Pantalla::Dashboard) {
            // The rows with their symbol buttons and the activity were really drawn.
            EXPECT_TRUE(labelled("Partides"));
            // Found by its original symbol, so the recorded labels hold the text from before the
            // atlas translation.
            EXPECT_TRUE(labelled("🗑"));
            EXPECT_TRUE(labelled("Pujar partida local"));
        }
    }
}

}  // namespace
}  // namespace rovak::gui
