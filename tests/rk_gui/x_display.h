#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/subprocess.h"

namespace rovak::test {

// Asks `done` every 20 ms until it says yes or `limit` has passed; its last answer.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(15));

// Starts `rovak -g` with `options`, its output in out.txt and err.txt of `home`, and starts it
// again whenever it ended before `shown` said its window is up, for at most `limit`: on a loaded
// machine a first start may give up on the display before its window shows. Whether it showed.
bool start_window_until_it_shows(std::optional<Child>& app, const RunOptions& options,
                                 const std::filesystem::path& home, const std::function<bool()>& shown,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60));

// A private X server for one test: Xvfb on a free display it picks itself
// (-displayfd), so tests never share a server or meet a user's own.
class Xvfb {
public:
    // Whether the Xvfb program is installed at all.
    static bool installed();
    // Starts the server and waits until it accepts clients; absent on failure.
    static std::optional<Xvfb> start();

    Xvfb(Xvfb&& other) noexcept;
    Xvfb& operator=(Xvfb&&) = delete;
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb();

    // ":N", for DISPLAY.
    const std::string& display() const { return m_display; }

private:
    Xvfb(pid_t pid, std::string display) : m_pid(pid), m_display(std::move(display)) {}
    pid_t m_pid = -1;
    std::string m_display;
};

// A client connection to that server, with the few requests the tests need.
class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool connected() const { return m_display != nullptr; }

    // The top-level window with this title, or 0.
    unsigned long find_window(const std::string& title);
    // Mapped and viewable: what a user sees as open.
    bool is_viewable(unsigned long window);
    // Whether the window holds the keyboard focus.
    bool has_focus(unsigned long window);
    // What the close button of a window manager sends: WM_DELETE_WINDOW.
    void request_close(unsigned long window);
    // A pointer click at a point of the window, through the XTEST extension.
    bool click(unsigned long window, int x, int y);
    // Moves the pointer over a point of the window.
    bool move_pointer(unsigned long window, int x, int y);
    // The window's position on the screen.
    std::optional<std::pair<int, int>> position(unsigned long window);

    struct Pixel {
        int r = 0;
        int g = 0;
        int b = 0;
        bool operator==(const Pixel&) const = default;
    };
    // What the window shows in a rectangle, row by row; empty when it cannot be read.
    std::vector<Pixel> pixels(unsigned long window, int x, int y, int width, int height);

private:
    void* m_display = nullptr;
};

}  // namespace rovak::test
