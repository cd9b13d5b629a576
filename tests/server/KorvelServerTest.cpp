// korvel end to end on a private bus: registration, activation, the add-in's
// methods as a host calls them, the process's end, real D-Bus clients, and
// the start-mode switches.

#include "Child.h"
#include "PrivateBus.h"
#include "Registry.h"
#include "TestHost.h"
#include "VarkoRemote.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

using namespace korvel;
using namespace korvel::testing;

namespace {

// Points at the PrivateBus that lives in main for the whole run. It is null until main has built
// it, so code that runs earlier, such as a static initialiser or the --hold-addin role, must not
// call the helpers that use it.
PrivateBus* bus = nullptr;

const std::string kKorvel = KORVEL_BINARY_DIR "/bin/korvel";
const std::string kHook = KORVEL_WINDOW_HOOK;
// The hook's report joins a title and a kind with a bar, so this caption is followed by "|main"
// for the main window and by "|modal" for the tool window.
const std::string kCaption = "Замена 06.08.07";

std::string reportFile()
{
    return bus->folder() + "/windows.txt";
}

// What the window hook sees in korvel: "title|main" or "title|modal" lines.
std::vector<std::string> windows()
{
    // The file is read anew on each call, and a report that does not exist yet gives an empty
    // list, so callers can start polling before korvel has written anything.
    std::vector<std::string> lines;
    std::ifstream in(reportFile());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Compares whole lines, so a modal window with the same caption does not count as the main window.
bool showing(const std::string& line)
{
    auto w = windows();
    return std::find(w.begin(), w.end(), line) != w.end();
}

// Servers started by the bus are not children of this program, so waitpid cannot tell about them
// and /proc is read instead. A process that has exited but is not reaped yet (state Z) counts as
// dead, which a plain kill(pid, 0) would not show.
bool alive(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    if (text.empty())
        return false;
    // The program name stands in parentheses and may itself hold spaces and brackets, so the state
    // letter is looked up from the last ')'. In "41 (a) b) S 1" it is the S, two places after that
    // bracket.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool fileExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The status is the exit code, or -1 when the command could not be started or was ended by a
// signal; the output holds stdout and stderr together.
struct CommandRun {
    int status;
    std::string output;
};

CommandRun command(const std::string& line)
{
    CommandRun r{-1, {}};
    FILE* p = popen((line + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // Everything is read before pclose waits for the command, since a command with much output
    // would otherwise block on a full pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// korvel started by hand, as a user would, with the window hook.
// `env`: variables to set for it, an empty value unsets one.
pid_t startKorvel(const std::vector<std::string>& args, const std::string& stderrFile = "/dev/null",
                  const std::map<std::string, std::string>& env = {})
{
    // Owns the strings that argv points into. It is filled completely before the first pointer is
    // taken, because a growing vector would move the strings.
    std::vector<std::string> all{kKorvel};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string report = reportFile();
    const pid_t pid = fork();
    if (pid == 0) {
        // Set in the child only, so neither the test program nor the command-line tools it runs
        // load the hook.
        setenv("LD_PRELOAD", kHook.c_str(), 1);
        setenv("KORVEL_WINDOW_REPORT", report.c_str(), 1);
        // Applied after the hook's variables, so a caller can override those too. An entry such as
        // {"DISPLAY", ""} removes the variable instead of leaving it set but empty.
        for (const auto& [name, value] : env) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        // Only stderr is redirected. Opening with "w" empties the file, so one that is reused by
        // several starts holds just the messages of the last.
        FILE* err = std::fopen(stderrFile.c_str(), "w");
        if (err)
            dup2(fileno(err), 2);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers that the
        // child copied from the test program.
        _exit(127);
    }
    // The process is a child of this program, so the tests can check its end and its exit code
    // with waitpid.
    return pid;
}

// Meant for starts that end by themselves, such as the registration switches; it gives their exit
// code.
int runKorvel(const std::vector<std::string>& args, const std::string& stderrFile = "/dev/null")
{
    return waitForExit(startKorvel(args, stderrFile), 20000);
}

// The bus is shared by all tests here, so the fixture resets what korvel leaves on it: the window
// report, the registry, the service file and a process that still owns the bus name. Without that,
// the next test could talk to an old server instead of starting its own.
class Server : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerVarkoInterfaces();
        std::remove(reportFile().c_str());
        std::remove(bus->registry().c_str());
        // The bus activates the name through this file, so a test that relies on activation has to
        // run /regserver first.
        std::remove((bus->serviceDir() + "/Korvel.AX_Object.service").c_str());
    }
    void TearDown() override
    {
        const int pid = bus->ownerPid("Korvel.AX_Object");
        // ownerPid gives -1 when nobody owns the name, and kill(-1, ...) would signal every
        // process this user may signal.
        if (pid > 0) {
            kill(pid, SIGKILL);
            // The signal takes effect a little later, so the next test waits until the process is
            // really gone.
            waitUntil([&] { return !alive(pid); });
        }
    }
    // Read from disk on each call, because korvel changes the file from its own process.
    RegistryFile registry()
    {
        RegistryFile r(bus->registry());
        r.load();
        return r;
    }
    // The condition stores the process id as a side effect, so after a timeout the result is the
    // -1 of the last attempt.
    int waitForServer()
    {
        int pid = -1;
        waitUntil([&] { return (pid = bus->ownerPid("Korvel.AX_Object")) > 0; }, 20000);
        return pid;
    }
};

TEST_F(Server, ActivatedServerServesTwoInstancesAndEndsWithTheLastRelease)
{
    ASSERT_EQ(runKorvel({"/regserver"}), 0);
    ASSERT_TRUE(fileExists(bus->serviceDir() + "/Korvel.AX_Object.service"));

    ComPtr<testhost::Model> host1(new testhost::Model), host2(new testhost::Model);
    // The ComPtr in this test holds a reference too, so later counts are compared with this
    // starting value and not with zero.
    const uint32_t base = host1->RefCount();
    int pid = -1;
    {
        AddinClient a("Korvel.AX_Object");  // activation by the bus name
        pid = bus->ownerPid("Korvel.AX_Object");
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(waitUntil([] { return showing(kCaption + "|main"); }))
            << "the main window is shown in an automation start too";
        AddinClient b("Korvel.AX_Object");
        EXPECT_EQ(a.interfaceName(), "Korvel.IAX_Object");
        a.Start(host1);
        b.Start(host2);

        bool windowOpen = false, servedMeanwhile = false;
        // Example does not return before its window is closed, so everything that has to happen
        // meanwhile is queued here. The timer fires while a.Example() below waits for its answer
        // and lets events run.
        QTimer::singleShot(0, [&] {
            windowOpen = waitUntil([] { return showing(kCaption + "|modal"); });
            // Another object's calls are served while Example's window is open.
            b.Stop();
            // Moves b from host2 to host1. Afterwards host2 can fall back to its starting count
            // while host1 is still held.
            b.Start(host1);
            servedMeanwhile = true;
            kill(pid, SIGUSR1);  // the user closes the tool window
        });
        a.Example();
        EXPECT_TRUE(windowOpen) << "Example opened a modal tool window";
        EXPECT_TRUE(servedMeanwhile);
        // The hook's report lags up to 50 ms behind the window.
        EXPECT_TRUE(waitUntil([] { return !showing(kCaption + "|modal"); }, 2000))
            << "the window is gone once Example has returned";
        EXPECT_TRUE(waitUntil([&] { return host2->RefCount() == base; })) << "b's Stop released host2";
        EXPECT_GT(host1->RefCount(), base);

        a.Stop();
        b.Stop();
        EXPECT_TRUE(waitUntil([&] { return host1->RefCount() == base; }))
            << "Stop lets the application object go";
        EXPECT_TRUE(alive(pid)) << "objects are still alive";
        // a is released by hand and b at the end of the block, so the two releases can be told
        // apart: korvel has to outlive the first and end after the second.
        a.release();
        QCoreApplication::processEvents();
        EXPECT_TRUE(alive(pid)) << "b is still alive";
    }
    EXPECT_TRUE(waitUntil([&] { return !alive(pid); }, 10000))
        << "the automation server ends with the last release";
}

// The client is this same program, started again in the role of holdAddin. A killed process cannot
// send a Release, so the server has to notice by itself that its client is gone.
TEST_F(Server, KilledClientEndsTheAutomationServer)
{
    ASSERT_EQ(runKorvel({"/regserver"}), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The client learns the number of the pipe's write end from its arguments and writes one byte
    // to it once its Start call has returned.
    const pid_t client = spawnSelf({"--hold-addin", std::to_string(ready[1])}, ready[1]);
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "the client holds an object";
    ::close(ready[0]);
    // Asked before the client is killed, because afterwards the server may be gone and the name
    // without an owner.
    const int server = bus->ownerPid("Korvel.AX_Object");
    ASSERT_GT(server, 0);
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    EXPECT_TRUE(waitUntil([&] { return !alive(server); }, 10000))
        << "the server dropped the dead client's object and ended";
}

TEST_F(Server, StandaloneStartSurvivesTheLastReleaseAndAsksBeforeClosing)
{
    const pid_t pid = startKorvel({});
    ASSERT_GT(waitForServer(), 0);
    EXPECT_TRUE(waitUntil([] { return showing(kCaption + "|main"); }));
    EXPECT_EQ(registry().value("CLSID\\{CA517C66-9579-4634-B207-75ECEF35197B}"), "AX_Object Object")
        << "an ordinary start registers too";
    {
        // The number of objects goes from one back to none, which would end a server started for
        // automation.
        AddinClient a("Korvel.AX_Object");
    }
    // A condition that is never true turns waitUntil into a plain wait of 300 ms, time enough for
    // a wrong exit to show.
    waitUntil([] { return false; }, 300);
    // With WNOHANG, waitpid gives 0 while the child is running and its process id once it has
    // ended.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "releasing the last object changes nothing";

    // The live object is what makes closing the window ask first. After b.release() the same
    // signal ends the process without a question.
    AddinClient b("Korvel.AX_Object");
    kill(pid, SIGUSR2);  // the user closes the main window
    EXPECT_TRUE(waitUntil([] { return showing("Korvel|modal"); })) << "a warning asks first";
    kill(pid, SIGUSR1);  // ... and is answered with No
    EXPECT_TRUE(waitUntil([] { return !showing("Korvel|modal"); }));
    EXPECT_TRUE(showing(kCaption + "|main")) << "No keeps the window";
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "No keeps the process";
    b.release();

    kill(pid, SIGUSR2);
    EXPECT_EQ(waitForExit(pid, 10000), 0) << "closing the main window ends a standalone start";
}

// Uses busctl and gdbus in place of AddinClient, so the bus interface is checked without korvel's
// own client code. Each command is a connection of its own, so the object has to outlive the
// connection that created it, up to the explicit Release.
TEST_F(Server, RealClientsIntrospectCreateStopAndRelease)
{
    ASSERT_EQ(runKorvel({"/regserver"}), 0);
    CommandRun create = command("busctl --user call Korvel.AX_Object /Korvel/AX_Object "
                         "Korvel.Automation.ClassObject CreateInstance");
    ASSERT_EQ(create.status, 0) << create.output;
    std::smatch m;
    // busctl prints the type before the value, as in o "/obj/1"; the group takes the path without
    // its quotes.
    ASSERT_TRUE(std::regex_search(create.output, m, std::regex("o \"(/obj/[0-9]+)\""))) << create.output;
    const std::string path = m[1];
    const int pid = bus->ownerPid("Korvel.AX_Object");

    CommandRun introspect = command("busctl --user introspect Korvel.AX_Object " + path);
    ASSERT_EQ(introspect.status, 0) << introspect.output;
    // These are regular expressions: " +" takes up the column padding, whose width depends on the
    // longest name. A "-" column stands for no arguments or no result, and "o" for one object
    // path.
    for (const char* line : {"Korvel.IAX_Object +interface", ".Example +method +- +- ",
                             ".Start +method +o +- ", ".Stop +method +- +- "})
        EXPECT_TRUE(std::regex_search(introspect.output, std::regex(line)))
            << line << " in\n" << introspect.output;

    CommandRun stop = command("gdbus call --session --dest Korvel.AX_Object --object-path " + path +
                       " --method Korvel.IAX_Object.Stop");
    EXPECT_EQ(stop.status, 0) << stop.output;
    // gdbus prints an empty tuple for a method that returns nothing.
    EXPECT_EQ(stop.output, "()\n");
    EXPECT_TRUE(alive(pid));
    CommandRun release = command("gdbus call --session --dest Korvel.AX_Object --object-path " + path +
                          " --method Korvel.Automation.Unknown.Release");
    EXPECT_EQ(release.status, 0) << release.output;
    EXPECT_TRUE(waitUntil([&] { return !alive(pid); }, 10000)) << "the last object was released";
}

enum class Outcome { Registers, Unregisters, RunsWithWindow };

struct Switch {
    // Becomes part of the gtest name, so it may hold only ASCII letters, digits and underscores.
    const char* name;
    std::string argument;
    Outcome outcome;
};

// Test names say what a row is; gtest would print its bytes.
void PrintTo(const Switch& row, std::ostream* os)
{
    *os << row.name;
}

class Switches : public Server, public ::testing::WithParamInterface<Switch> {};

TEST_P(Switches, DecideTheStart)
{
    const Switch& s = GetParam();
    const std::string clsid = "CLSID\\{CA517C66-9579-4634-B207-75ECEF35197B}";
    // Without a registration to remove, the checks below would pass even if the switch did
    // nothing.
    if (s.outcome == Outcome::Unregisters) {
        ASSERT_EQ(runKorvel({"/regserver"}), 0);
    }
    const pid_t pid = startKorvel({s.argument});
    switch (s.outcome) {
    case Outcome::Registers:
        EXPECT_EQ(waitForExit(pid, 20000), 0);
        EXPECT_TRUE(registry().hasKey(clsid));
        // SetUp removed the report, so a missing file means that the hook has not reported a
        // window in this run.
        EXPECT_FALSE(fileExists(reportFile())) << "no window";
        break;
    case Outcome::Unregisters:
        EXPECT_EQ(waitForExit(pid, 20000), 0);
        EXPECT_FALSE(registry().hasKey(clsid));
        EXPECT_FALSE(fileExists(bus->serviceDir() + "/Korvel.AX_Object.service"));
        EXPECT_FALSE(fileExists(reportFile())) << "no window";
        break;
    case Outcome::RunsWithWindow:
        EXPECT_TRUE(waitUntil([] { return showing(kCaption + "|main"); }, 20000));
        EXPECT_TRUE(registry().hasKey(clsid));
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
        // No client holds an object here, so the window closes without the warning and the process
        // ends with 0.
        kill(pid, SIGUSR2);
        EXPECT_EQ(waitForExit(pid, 10000), 0);
        break;
    }
    killAndReap(pid);
}

// The rows pin down how a switch is matched: "/" and "-" both introduce it, case does not matter,
// and the whole name has to fit. "/regserverx" and "regserver" therefore lead to an ordinary
// start, which shows the window and also registers.
const Switch kSwitches[] = {
    {"SlashLower", "/regserver", Outcome::Registers},
    {"DashUpper", "-REGSERVER", Outcome::Registers},
    {"SlashMixed", "/RegServer", Outcome::Registers},
    {"Unregister", "/unregserver", Outcome::Unregisters},
    {"LongerNameMatchesNothing", "/regserverx", Outcome::RunsWithWindow},
    {"NoPrefixMatchesNothing", "regserver", Outcome::RunsWithWindow},
    {"Embedding", "-Embedding", Outcome::RunsWithWindow},
    {"Automation", "/automation", Outcome::RunsWithWindow},
};

// Names the tests after their rows, as in Korvel/Switches.DecideTheStart/DashUpper, where gtest
// would use an index.
INSTANTIATE_TEST_SUITE_P(Korvel, Switches, ::testing::ValuesIn(kSwitches),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Server, UnwritableRegistryFailsOnlyTheRegistrationStart)
{
    // A plain file stands where a folder is needed, so creating anything below it fails even for
    // root, whom permission bits would not stop.
    const std::string blocker = bus->folder() + "/not-a-folder";
    std::ofstream(blocker) << "x";
    const std::string broken = blocker + "/classes.reg";
    // korvel inherits this from the test program. The results are collected first and checked only
    // after the variable is restored, so later tests do not see the broken path.
    setenv("KORVEL_REGISTRY", broken.c_str(), 1);
    const std::string errors = bus->folder() + "/stderr.txt";
    const int status = runKorvel({"/regserver"}, errors);
    std::ifstream in(errors);
    const std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const pid_t pid = startKorvel({});
    const bool served = waitForServer() > 0 && waitUntil([] { return showing(kCaption + "|main"); });
    kill(pid, SIGUSR2);
    const int standalone = waitForExit(pid, 10000);
    setenv("KORVEL_REGISTRY", bus->registry().c_str(), 1);

    EXPECT_EQ(status, 1);
    EXPECT_NE(message.find(broken), std::string::npos) << message;
    EXPECT_TRUE(served) << "a standalone start ignores the registry and serves";
    EXPECT_EQ(standalone, 0);
}

TEST_F(Server, WithoutADisplayStartsNoWindowAndSaysWhy)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    // An empty value makes startKorvel unset the variable, so this map takes away the platform
    // choice and both displays. The xcb copy then asks for a platform that needs an X server while
    // DISPLAY stays unset.
    const std::map<std::string, std::string> none{
        {"QT_QPA_PLATFORM", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    auto xcb = none;
    xcb["QT_QPA_PLATFORM"] = "xcb";
    const Case cases[] = {
        {"standalone", {}, none},
        {"automation", {"-Embedding"}, none},
        {"xcb without DISPLAY", {}, xcb},
    };
    const std::string errors = bus->folder() + "/stderr.txt";
    for (const auto& c : cases) {
        const int status = waitForExit(startKorvel(c.args, errors, c.env), 20000);
        std::ifstream in(errors);
        const std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(status, 1) << c.name << ": an exit, not an abort";
        EXPECT_NE(message.find("korvel: no display to show the window on"), std::string::npos)
            << c.name << ": " << message;
        EXPECT_EQ(bus->ownerPid("Korvel.AX_Object"), -1) << c.name << ": nothing served";
    }
}

// A client that holds an object until it is killed.
int holdAddin(int readyFd)
{
    registerVarkoInterfaces();
    AddinClient a("Korvel.AX_Object");
    ComPtr<testhost::Model> host(new testhost::Model);
    a.Start(host);
    // Sent only after Start has returned, so the waiting test knows that the object exists and is
    // in use. A failed write is ignored here.
    [[maybe_unused]] ssize_t n = write(readyFd, "r", 1);
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    // Needed in both roles, since timers and event loops depend on it.
    QCoreApplication app(argc, argv);
    // Checked before a PrivateBus is built: the child has to use its parent's bus, whose address
    // it inherits, and a second bus would replace that address.
    if (argc == 3 && std::string(argv[1]) == "--hold-addin")
        return holdAddin(std::atoi(argv[2]));
    ::testing::InitGoogleTest(&argc, argv);
    PrivateBus privateBus;
    bus = &privateBus;
    setenv("WINDIR", privateBus.folder().c_str(), 1);
    // The daemon was forked by the constructor above and has the environment of that moment, so
    // later variables must be sent to it. This also gives the hook to activated servers without
    // loading it into the test program.
    privateBus.setActivationEnvironment({{"LD_PRELOAD", kHook},
                                         {"KORVEL_WINDOW_REPORT", reportFile()},
                                         {"QT_QPA_PLATFORM", "offscreen"},
                                         {"WINDIR", privateBus.folder()}});
    const int status = RUN_ALL_TESTS();
    return status;
}
