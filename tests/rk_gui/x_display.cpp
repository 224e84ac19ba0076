/*
 * Gives window tests a private X server and a client to act on it. Xvfb::start forks the server,
 * reads the display number it picked from a pipe, and returns an object whose destructor ends the
 * process. XClient then opens its own connection to that display to look up windows, send close
 * requests and pointer input, and read pixels. Callers give points relative to a window; they are
 * translated to root coordinates before use. Requests without a reply are flushed at once, since
 * Xlib would otherwise keep them in its buffer.
 */
#include "x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace rovak::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more question after the deadline catches a condition that came true during the last
    // sleep, and gives an answer even when `limit` is zero.
    return done();
}

// A program already running in `app` is kept. Otherwise the new Child replaces the ended one, and
// `app` holds the latest start when this returns, whether or not the window showed.
bool start_window_until_it_shows(std::optional<Child>& app, const RunOptions& options,
                                 const std::filesystem::path& home, const std::function<bool()>& shown,
                                 std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            if (!app || !app->running()) {
                app.emplace(Child::spawn({ROVAK_CLI_BIN, "-g"}, options, (home / "out.txt").string(),
                                         (home / "err.txt").string()));
                // Without this pause, a program that ends at once would be started again on each
                // 20 ms poll.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            return shown();
        },
        limit);
}

namespace {

constexpr int START_TIMEOUT_MS = 10'000;

// The header keeps the connection as void*, so files including it do not pull in Xlib and its
// macros, such as None and Bool.
Display* dpy(void* display) {
    return static_cast<Display*>(display);
}

// The first match in PATH order wins, as in a shell. With PATH "/opt/bin:/usr/bin",
// "/opt/bin/Xvfb" is tried first. The fallback applies when PATH is unset.
std::optional<std::string> find_in_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const auto candidate = std::filesystem::path(folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

// Coordinates of a window's point on the root window.
bool to_root(Display* display, Window window, int x, int y, int& root_x, int& root_y) {
    // Xlib requires this output, but nothing here needs it.
    Window child = 0;
    return XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y, &child);
}

}  // namespace

bool Xvfb::installed() {
    return find_in_path("Xvfb").has_value();
}

std::optional<Xvfb> Xvfb::start() {
    const auto program = find_in_path("Xvfb");
    if (!program) return std::nullopt;
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // The write end stays open across exec, so its number, passed as text, is valid in the new
        // program.
        const std::string fd = std::to_string(fds[1]);
        ::execl(program->c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes its display number and a line feed once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd poll_fd{fds[0], POLLIN, 0};
        // Nothing to read within 100 ms, or an interrupted call: go back and check the deadline.
        if (::poll(&poll_fd, 1, 100) <= 0) continue;
        char buffer[32];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        // End of file means the server exited, for example with 127 after a failed exec. It is
        // seen at once because the parent closed its own copy of the write end.
        if (got <= 0) break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    // Takes ownership of the process before the answer is checked, so the failure return below
    // also stops and reaps it.
    Xvfb server(pid, "");
    const auto end = number.find('\n');
    if (end == std::string::npos || end == 0) return std::nullopt;
    // "99\n" becomes ":99".
    server.m_display = ":" + number.substr(0, end);
    return server;
}

// The source must give up the pid, or its destructor would stop the server the new object now
// owns. This happens on each successful start(), where the local object is moved into the returned
// optional.
Xvfb::Xvfb(Xvfb&& other) noexcept : m_pid(other.m_pid), m_display(std::move(other.m_display)) {
    other.m_pid = -1;
}

Xvfb::~Xvfb() {
    // Besides marking a moved-from object, this keeps kill() from getting 0 or -1, which address a
    // whole process group or every process the user may signal.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    // Waiting reaps the child, so no zombie is left, and the server is gone when the destructor
    // returns.
    int status = 0;
    ::waitpid(m_pid, &status, 0);
}

// XOpenDisplay gives null on failure. Check connected() before calling the other methods, which
// pass the pointer on as it is.
XClient::XClient(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {}

XClient::~XClient() {
    if (m_display) XCloseDisplay(dpy(m_display));
}

// Looks at direct children of the root window, so a window that a window manager has put inside a
// frame is not found. The title must match exactly, and a failed query also gives 0.
unsigned long XClient::find_window(const std::string& title) {
    Display* display = dpy(m_display);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    unsigned long found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name != nullptr) {
            // The loop condition ends the search, not a break, so the name is still freed after a
            // match.
            if (title == name) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

bool XClient::is_viewable(unsigned long window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(dpy(m_display), window, &attributes)) return false;
    // IsViewable also requires the ancestors to be mapped, not just the window itself.
    return attributes.map_state == IsViewable;
}

bool XClient::has_focus(unsigned long window) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy(m_display), &focus, &revert);
    return focus == window;
}

void XClient::request_close(unsigned long window) {
    Display* display = dpy(m_display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 makes Xlib read the data as longs, which is why the atom goes into data.l.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

bool XClient::move_pointer(unsigned long window, int x, int y) {
    Display* display = dpy(m_display);
    int root_x = 0;
    int root_y = 0;
    if (!to_root(display, window, x, y, root_x, root_y)) return false;
    // Screen -1 means the one the pointer is on.
    XTestFakeMotionEvent(display, -1, root_x, root_y, CurrentTime);
    XFlush(display);
    return true;
}

bool XClient::click(unsigned long window, int x, int y) {
    if (!move_pointer(window, x, y)) return false;
    Display* display = dpy(m_display);
    // The toolkit sees hover, press and release in separate frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Button 1 is the left one. The event goes to whatever lies under the pointer, so the window
    // must not be covered at that point.
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XFlush(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    return true;
}

std::optional<std::pair<int, int>> XClient::position(unsigned long window) {
    int x = 0;
    int y = 0;
    if (!to_root(dpy(m_display), window, 0, 0, x, y)) return std::nullopt;
    return std::make_pair(x, y);
}

// Pixels are scaled to 0..255 per channel whatever the depth of the display. The window must be
// viewable and the rectangle must lie within it.
std::vector<XClient::Pixel> XClient::pixels(unsigned long window, int x, int y, int width, int height) {
    std::vector<Pixel> result;
    XImage* image = XGetImage(dpy(m_display), window, x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return result;
    const auto channel = [](unsigned long value, unsigned long mask) {
        // A zero mask has no set bit, so the search for the lowest one below would not end.
        if (mask == 0) return 0;
        int shift = 0;
        while (((mask >> shift) & 1UL) == 0) ++shift;
        const unsigned long max = mask >> shift;
        // With mask 0xff0000 the shift is 16 and max 255, so 0x336699 gives 51. With a 5-bit mask
        // 0xf800, max is 31 and a raw 16 becomes 16 * 255 / 31 = 131.
        return static_cast<int>(((value & mask) >> shift) * 255 / max);
    };
    result.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const unsigned long value = XGetPixel(image, column, row);
            result.push_back({channel(value, image->red_mask), channel(value, image->green_mask),
                              channel(value, image->blue_mask)});
        }
    }
    XDestroyImage(image);
    return result;
}

}  // namespace rovak::test
