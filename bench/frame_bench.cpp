// Frame times of the desktop window while "Sincronitzar tots" moves a large
// save: the window's own frame driver (results, look, menu bar, dashboard)
// runs in a toolkit context without a display, at 60 frames a second, with
// the real command worker synchronising against the server of the given
// configuration. Prints the longest frame and a few percentiles; the goal is
// that no frame waits for the synchronisation (longest under 50 ms).
//
//   rovak_frame_bench CONFIG_PATH
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "rk_gui/command_worker.h"
#include "rk_gui/fonts.h"
#include "rk_gui/frame_driver.h"
#include "rk_gui/rk_gui.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CONFIG_PATH\n", argv[0]);
        return 2;
    }
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800.0f, 600.0f);
    io.DeltaTime = 1.0f / 60.0f;
    if (auto fonts = rovak::gui::load_fonts(*io.Fonts); !fonts) {
        std::fprintf(stderr, "%s\n", fonts.error().message.c_str());
        return 1;
    }
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);

    rovak::gui::RkGUI app;
    app.config_path = argv[1];
    rovak::gui::FrameContext frame;
    const auto draw = [&] {
        const auto start = Clock::now();
        ImGui::NewFrame();
        rovak::gui::ui(app, frame);
        ImGui::Render();
        return Clock::now() - start;
    };

    // The dashboard settles (list, connection test) before the run starts.
    const auto settle_until = Clock::now() + std::chrono::seconds(30);
    while ((!app.jocs_carregats || app.estat_servidor.empty()) && Clock::now() < settle_until) {
        draw();
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }

    std::vector<double> times;
    const auto run_start = Clock::now();
    app.sincronitzar_tots();
    std::uint64_t largest_transfer = 0;
    while (app.sincronitzant()) {
        const auto started = Clock::now();
        times.push_back(ms(draw()));
        if (app.command_worker)
            for (const auto& estat : app.command_worker->estat())
                largest_transfer = std::max(largest_transfer, estat.bytes_total);
        std::this_thread::sleep_until(started + std::chrono::microseconds(16'667));
    }
    const double run = ms(Clock::now() - run_start);
    draw();

    std::sort(times.begin(), times.end());
    const auto at = [&](double q) {
        return times.empty() ? 0.0 : times[static_cast<std::size_t>(q * (times.size() - 1))];
    };
    std::printf("synchronisation:       %.0f ms, %zu frames drawn meanwhile\n", run, times.size());
    std::printf("largest transfer seen: %.1f MB\n",
                static_cast<double>(largest_transfer) / (1024.0 * 1024.0));
    std::printf("frame time median:     %.2f ms\n", at(0.5));
    std::printf("frame time p99:        %.2f ms\n", at(0.99));
    std::printf("frame time longest:    %.2f ms   (goal < 50 ms)\n", times.empty() ? 0.0 : times.back());
    std::printf("activity:              %s\n", app.activitat.substr(0, app.activitat.find('\n')).c_str());
    ImGui::DestroyContext();
    return 0;
}
