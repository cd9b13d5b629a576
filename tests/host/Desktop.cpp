/*
 * Runs real varko and korvel processes on a virtual X display for end-to-end tests. DemoSession
 * starts Xvfb, connects to it, puts the display and a temporary Windows directory into the
 * environment, starts the private bus, then has varko write the demo map and korvel register. A
 * test then starts varko, polls for korvel's modal window, acts on it through xdotool and xcb, and
 * reads the map file back. The constructor's order matters, because child processes inherit the
 * environment as it stands when they start.
 */
#include "Desktop.h"

#include "MapDatabase.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvel::desktop {

// The exit status from pclose is dropped, so a command that fails and one that prints nothing both
// give an empty string.
std::string output(const std::string& command)
{
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (size_t n = fread(buf, 1, sizeof buf, p))
            text.append(buf, n);
        pclose(p);
    }
    return text;
}

// args[0] must be the path of the program, since execv does not search PATH. The caller owns the
// returned pid and has to wait for it; it is -1 when fork fails.
pid_t spawn(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit keeps the child from running the test process's
        // exit handlers and flushing its copied buffers.
        _exit(127);
    }
    return pid;
}

// A file that cannot be opened gives an empty list, because the first getline already fails.
std::vector<std::string> lines(const fs::path& file)
{
    std::vector<std::string> r;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        r.push_back(line);
    return r;
}

// ---------------------------------------------------------------- the display

VirtualDisplay::VirtualDisplay(const std::string& screen)
{
    // Xvfb writes its display number into fds[1]; the parent reads it from fds[0].
    int fds[2];
    if (pipe(fds) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               nullptr);
        _exit(127);
    }
    // The parent has to drop its own write end, or the read below would never see end of file if
    // Xvfb died without printing a number.
    close(fds[1]);
    char c;
    // Waits until Xvfb reports: "99\n" makes number_ "99" and name() ":99". End of file before any
    // digit leaves it empty, which DemoSession takes as a failed start.
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number_ += c;
    close(fds[0]);
}

VirtualDisplay::~VirtualDisplay()
{
    // The test keeps -1 away from kill, which would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

X11::X11(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}

X11::~X11()
{
    xcb_disconnect(c_);
}

// Asks the server on each call and creates the atom if it is new. The reply is allocated by xcb
// and freed here.
uint32_t X11::atom(const char* name)
{
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, strlen(name), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return a;
}

// A window that has vanished in the meantime gives no reply and counts as not modal.
bool X11::isModal(uint32_t window)
{
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 32), nullptr);
    bool modal = false;
    if (reply) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        const int n = xcb_get_property_value_length(reply) / 4;
        modal = std::count(atoms, atoms + n, atom("_NET_WM_STATE_MODAL")) > 0;
        free(reply);
    }
    return modal;
}

void X11::close(uint32_t window)
{
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = window;
    e.type = atom("WM_PROTOCOLS");
    e.data.data32[0] = atom("WM_DELETE_WINDOW");
    e.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window, which then decides whether to close.
    xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    // xcb only queues requests, and no reply is awaited here that would push this one out.
    xcb_flush(c_);
}

Image X11::grab(const Geometry& area)
{
    Image image;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    auto* reply = xcb_get_image_reply(c_,
                                      xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, area.x, area.y,
                                                    area.width, area.height, ~0u),
                                      nullptr);
    if (!reply)
        return image;
    // A 24-bit screen comes as 32 bits a pixel, blue first.
    const int length = xcb_get_image_data_length(reply);
    // Other depths or row layouts leave the image empty; a 10x2 area must come as exactly 80
    // bytes.
    if (reply->depth == 24 && length == area.width * area.height * 4) {
        const uint8_t* data = xcb_get_image_data(reply);
        image = Image{area.x, area.y, area.width, area.height, {}};
        image.pixels.resize(size_t(area.width) * area.height);
        // Bytes 11 22 33 become 0x332211; the fourth byte of each pixel is skipped.
        for (size_t i = 0; i < image.pixels.size(); ++i)
            image.pixels[i] = uint32_t(data[4 * i + 2]) << 16 | uint32_t(data[4 * i + 1]) << 8 | data[4 * i];
    }
    free(reply);
    return image;
}

// Parses lines such as X=100 and passes over other keys. If xdotool fails, all four values stay 0.
Geometry windowGeometry(const std::string& window)
{
    std::istringstream shell(output("xdotool getwindowgeometry --shell " + window));
    Geometry g;
    for (std::string line; std::getline(shell, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X")
            g.x = value;
        else if (key == "Y")
            g.y = value;
        else if (key == "WIDTH")
            g.width = value;
        else if (key == "HEIGHT")
            g.height = value;
    }
    return g;
}

std::vector<std::string> visibleWindows(const std::string& name)
{
    std::istringstream found(output("xdotool search --onlyvisible --name '" + name + "' 2>/dev/null"));
    std::vector<std::string> ids;
    for (std::string id; std::getline(found, id);)
        if (!id.empty())
            ids.push_back(id);
    return ids;
}

// A window 377 high has a menu bar of 25, so y = 10 is clicked at 35 from the window's top.
bool clickInToolWindow(const std::string& window, int x, int y)
{
    // The client area is 352 high; the menu bar takes the rest of the window.
    const int menu = windowGeometry(window).height - 352;
    return std::system(("xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
                        std::to_string(menu + y) + " click 1")
                           .c_str()) == 0;
}

// ---------------------------------------------------------------- the session

DemoSession::DemoSession(const std::string& screen) : display(screen)
{
    if (display.name().empty()) {
        failure = "Xvfb did not start";
        return;
    }
    x11 = std::make_unique<X11>(display.name());
    // The process id keeps test processes that run side by side out of each other's folders.
    dir = fs::temp_directory_path() / ("varko-e2e-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "windows");
    // The bus daemon passes this environment on to the korvel it activates.
    setenv("WINDIR", (dir / "windows").c_str(), 1);
    setenv("DISPLAY", display.name().c_str(), 1);
    // Holds Qt programs to X11 even when the tests run inside a Wayland session.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    bus = std::make_unique<korvel::testing::PrivateBus>();

    map = (dir / "demo.vkm").string();
    calls = (dir / "calls.txt").string();
    const std::string bin = KORVEL_BINARY_DIR "/bin/";
    if (std::system((bin + "varko --write-demo " + map + " --write-ini " + (dir / "windows" / "DB.ini").string())
                        .c_str()) != 0) {
        failure = "varko did not write the demo map";
        return;
    }
    if (std::system((bin + "korvel /regserver").c_str()) != 0) {
        failure = "korvel did not register";
        return;
    }
    // Proves the map readable and keeps its identifiers as the baseline for newIds.
    HostModel demo;
    if (!readMap(demo)) {
        failure = "the demo map " + map + " cannot be read";
        return;
    }
    demoIds = demo.committedIds();
}

DemoSession::~DemoSession()
{
    // The bus goes before the folder its environment points to. The display is declared first, so
    // it is destroyed last, after the X11 connection.
    bus.reset();
    fs::remove_all(dir);
}

pid_t DemoSession::startVarko(const std::string& selected)
{
    return spawn({KORVEL_BINARY_DIR "/bin/varko", "--map", map, "--select", selected, "--run-addin",
                  "Korvel.AX_Object", "--exit-after-addin", "--log-calls", calls});
}

std::string DemoSession::waitForToolWindow(std::chrono::milliseconds limit)
{
    std::string window;
    waitFor(
        [&] {
            // Polled every 50 ms; if several modal windows match, the last one listed wins.
            for (const auto& id : visibleWindows(ToolCaption))
                if (x11->isModal(std::stoul(id)))
                    window = id;
            return !window.empty();
        },
        limit);
    return window;
}

bool DemoSession::readMap(HostModel& into) const
{
    try {
        MapDatabase::open(map, into);
        return true;
    } catch (const MapFileError&) {
        return false;
    }
}

std::vector<std::string> DemoSession::newIds(const HostModel& seen) const
{
    std::vector<std::string> ids;
    for (const auto& id : seen.committedIds())
        if (std::find(demoIds.begin(), demoIds.end(), id) == demoIds.end())
            ids.push_back(id);
    return ids;
}

void DemoSession::closeAndExpectBothEnd(const std::string& window, pid_t varko)
{
    using namespace std::chrono_literals;
    x11->close(std::stoul(window));
    int status = -1;
    // waitpid gives 0 while varko still runs. Success also reaps it, so the caller must not wait
    // for this pid again.
    ASSERT_TRUE(waitFor([&] { return waitpid(varko, &status, WNOHANG) == varko; }, 20s))
        << "varko did not end after the window closed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // korvel is started by the bus and is no child of this process, so its end is seen by its name
    // losing its owner.
    EXPECT_TRUE(waitFor([&] { return bus->ownerPid("Korvel.AX_Object") < 0; }, 10s))
        << "korvel outlived its release";
}

} // namespace korvel::desktop
