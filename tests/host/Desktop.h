#pragma once

// What the end-to-end tests of varko with korvel stand on: a virtual X display
// of their own, the X server as a user's hands and eyes (window lookup, clicks
// through xdotool, a window manager's close, the screen's pixels), and a demo
// session: a private bus with korvel registered, the demo map and its DB.ini
// in a temporary folder, varko started on them.

#include "HostModel.h"
#include "PrivateBus.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

struct xcb_connection_t;

namespace korvel::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// What a shell command prints on its standard output.
std::string output(const std::string& command);
pid_t spawn(const std::vector<std::string>& args);
std::vector<std::string> lines(const fs::path& file);

// Xvfb on a free display number, with one screen of `screen` (WxHxDepth).
class VirtualDisplay {
public:
    explicit VirtualDisplay(const std::string& screen = "1280x900x24");
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    std::string name() const { return number_.empty() ? "" : ":" + number_; }

private:
    pid_t pid_ = -1;
    std::string number_;
};

// A part of the screen as 0xRRGGBB pixels.
struct Image {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<uint32_t> pixels;
    bool empty() const { return pixels.empty(); }
    uint32_t at(int x, int y) const { return pixels[size_t(y - top) * width + (x - left)]; }
    bool contains(int x, int y) const
    {
        return x >= left && y >= top && x < left + width && y < top + height;
    }
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

class X11 {
public:
    explicit X11(const std::string& display);
    ~X11();
    X11(const X11&) = delete;
    X11& operator=(const X11&) = delete;

    uint32_t atom(const char* name);
    // Korvel's main window and its modal window bear the same caption; the
    // modal one says so in _NET_WM_STATE.
    bool isModal(uint32_t window);
    // Asks the window to close, as a window manager's close button does.
    void close(uint32_t window);
    // The screen's pixels in `area` (a 24-bit screen); empty if unreadable.
    Image grab(const Geometry& area);

private:
    xcb_connection_t* c_;
};

// A window's place on the screen and its size, as xdotool sees them.
Geometry windowGeometry(const std::string& window);
// The visible windows whose name matches `name` (an xdotool pattern).
std::vector<std::string> visibleWindows(const std::string& name);
// Clicks at (x, y) of Korvel's tool window's client area, below its menu bar.
bool clickInToolWindow(const std::string& window, int x, int y);

// The tool window's caption.
inline constexpr const char* ToolCaption = "Замена 06.08.07";

// The demo map and its DB.ini in a folder of their own, korvel registered on
// a private bus whose daemon (and so the korvel it activates) sees that
// folder's Windows directory and the virtual display.
class DemoSession {
public:
    explicit DemoSession(const std::string& screen = "1280x900x24");
    ~DemoSession();

    // False (with the reason in `failure`) when something of the session did not start.
    bool ready() const { return failure.empty(); }
    std::string failure;

    // varko on the map with `selected` selected, running Korvel's window at
    // once and ending when it is done, its host calls logged into `calls`.
    pid_t startVarko(const std::string& selected);
    // Korvel's modal tool window once it shows (empty after `limit`).
    std::string waitForToolWindow(std::chrono::milliseconds limit);
    // The map file as committed now; false while it cannot be read.
    bool readMap(HostModel& into) const;
    // Committed objects that the demo map did not have.
    std::vector<std::string> newIds(const HostModel& seen) const;
    // Closes Korvel's window as a user would and checks that varko ends well
    // and korvel goes with its release.
    void closeAndExpectBothEnd(const std::string& window, pid_t varko);

    VirtualDisplay display;
    std::unique_ptr<X11> x11;
    fs::path dir;
    std::unique_ptr<korvel::testing::PrivateBus> bus;
    std::string map;
    std::string calls;
    std::vector<std::string> demoIds;
};

} // namespace korvel::desktop
