// varko and korvel as a user runs them: a virtual display, a private session
// bus, korvel registered there; varko opens the demo map with parcel 28
// selected and starts the add-in; the test clicks "Площадь" in Korvel's
// window as a user would (the X server's pointer), closes the window as a
// window manager would (WM_DELETE_WINDOW), and checks the map file, the calls
// the host saw and the end of both programs.

#include "MapDatabase.h"
#include "PrivateBus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::IsSupersetOf;

const std::string Bin = KORVEL_BINARY_DIR "/bin/";
constexpr const char* Caption = "Замена 06.08.07";
constexpr const char* Parcel28 = "000100096000";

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

pid_t spawn(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// A virtual X display of our own.
class VirtualDisplay {
public:
    VirtualDisplay()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x900x24", "-nolisten",
                   "tcp", nullptr);
            _exit(127);
        }
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number_ += c;
        close(fds[0]);
    }
    ~VirtualDisplay()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string name() const { return number_.empty() ? "" : ":" + number_; }

private:
    pid_t pid_ = -1;
    std::string number_;
};

class X11 {
public:
    explicit X11(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
    ~X11() { xcb_disconnect(c_); }

    xcb_atom_t atom(const char* name)
    {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, strlen(name), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return a;
    }

    // Korvel's main window and its modal window bear the same caption; the
    // modal one says so in _NET_WM_STATE.
    bool isModal(uint32_t window)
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

    // Asks the window to close, as a window manager's close button does.
    void close(uint32_t window)
    {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = window;
        e.type = atom("WM_PROTOCOLS");
        e.data.data32[0] = atom("WM_DELETE_WINDOW");
        e.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
        xcb_flush(c_);
    }

private:
    xcb_connection_t* c_;
};

std::vector<std::string> lines(const fs::path& file)
{
    std::vector<std::string> r;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        r.push_back(line);
    return r;
}

TEST(VarkoWithKorvel, AreaCopyByClickLandsInTheMapFile)
{
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    const fs::path dir = fs::temp_directory_path() / ("varko-e2e-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "windows");
    // The bus daemon passes this environment on to the korvel it activates.
    setenv("WINDIR", (dir / "windows").c_str(), 1);
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // PrivateBus hands the daemon its address pipe as descriptor 3, which goes
    // wrong when the pipe itself lands on 3: keep 3 taken.
    const int placeholder = open("/dev/null", O_RDONLY);
    testing::PrivateBus bus;
    close(placeholder);

    const std::string map = (dir / "demo.vkm").string();
    const std::string calls = (dir / "calls.txt").string();
    ASSERT_EQ(std::system((Bin + "varko --write-demo " + map + " --write-ini " +
                           (dir / "windows" / "DB.ini").string())
                              .c_str()),
              0);
    ASSERT_EQ(std::system((Bin + "korvel /regserver").c_str()), 0);
    std::vector<std::string> demoIds;
    {
        HostModel demo;
        MapDatabase::open(map, demo);
        demoIds = demo.committedIds();
    }

    const pid_t varko = spawn({Bin + "varko", "--map", map, "--select", Parcel28, "--run-addin",
                               "Korvel.AX_Object", "--exit-after-addin", "--log-calls", calls});
    X11 x11(display.name());
    std::string window;
    ASSERT_TRUE(waitFor(
        [&] {
            std::istringstream found(
                output("xdotool search --onlyvisible --name '" + std::string(Caption) + "' 2>/dev/null"));
            for (std::string id; std::getline(found, id);)
                if (x11.isModal(std::stoul(id)))
                    window = id;
            return !window.empty();
        },
        20s))
        << "Korvel's window did not appear";
    const int korvel = bus.ownerPid("Korvel.AX_Object");
    EXPECT_GT(korvel, 0);

    // Button4 "Площадь" lies at (432, 0) in the client area, below the menu bar;
    // the client area is 352 high.
    std::this_thread::sleep_for(500ms);
    const std::string geometry = output("xdotool getwindowgeometry --shell " + window);
    const int height = std::stoi(geometry.substr(geometry.find("HEIGHT=") + 7));
    const int menu = height - 352;
    ASSERT_EQ(std::system(("xdotool mousemove --window " + window + " 460 " + std::to_string(menu + 12) +
                           " click 1")
                              .c_str()),
              0);

    // The copy is committed while Korvel's window is still open.
    std::vector<std::string> copies;
    ASSERT_TRUE(waitFor(
        [&] {
            HostModel seen;
            try {
                MapDatabase::open(map, seen);
            } catch (const MapFileError&) {
                return false;
            }
            copies.clear();
            for (const auto& id : seen.committedIds())
                if (std::find(demoIds.begin(), demoIds.end(), id) == demoIds.end())
                    copies.push_back(id);
            return !copies.empty();
        },
        15s))
        << "no areal copy in " << map;

    x11.close(std::stoul(window));
    int status = -1;
    ASSERT_TRUE(waitFor([&] { return waitpid(varko, &status, WNOHANG) == varko; }, 20s))
        << "varko did not end after the window closed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(waitFor([&] { return bus.ownerPid("Korvel.AX_Object") < 0; }, 10s))
        << "korvel outlived its release";

    HostModel after;
    MapDatabase::open(map, after);
    ASSERT_EQ(copies.size(), 1u);
    const ObjectData& copy = *after.findCommitted(copies[0]);
    const ObjectData& source = *after.findCommitted(Parcel28);
    EXPECT_EQ(copy.layerId, "000100095C18");
    ASSERT_EQ(copy.shapes.size(), 1u);
    EXPECT_EQ(copy.shapes[0].styleId, "000100095C1A");
    ASSERT_EQ(copy.shapes[0].parts.size(), 1u);
    EXPECT_TRUE(copy.shapes[0].parts[0].closed);
    EXPECT_EQ(copy.shapes[0].parts[0].vertices, source.shapes[0].parts[0].vertices);

    const auto log = lines(calls);
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log, IsSupersetOf(std::vector<std::string>{"IVarkoApplication.Selection()", "IVarkoSelection.Ids(0)",
                                   "IVarkoMapObjects.GetObject('" + std::string(Parcel28) + "')",
                                   "IVarkoMapObjects.AddObject('000100095C18')",
                                   "IVarkoShapes.Insert(0, '000100095C1A')",
                                   "IVarkoContourPart.SetClosed(-1)", "IVarkoMapObjects.UpdateChanges()"}));
    EXPECT_EQ(std::count(log.begin(), log.end(), "IVarkoMapObjects.UpdateChanges()"), 1);
    fs::remove_all(dir);
}

} // namespace
} // namespace korvel
