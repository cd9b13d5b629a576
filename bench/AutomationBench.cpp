// Round trips of one small host call: (a) the floor, a message over an
// AF_UNIX socket pair to another process and back; (b) the call through
// Korvel's proxies over the peer-to-peer channel; (c) the same through a bus
// daemon. Each exporter is this program again, in another process.

#include "Child.h"
#include "PrivateBus.h"
#include "TestHost.h"
#include "VarkoRemote.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

using namespace korvel;

namespace {

using testing::spawnSelf;

// Asks the child to end and then waits for it, so that no zombie is left and the next benchmark
// starts with the old process gone. The pid must be that of a real child: kill() with -1 would
// signal every process this user may signal, which is why Link tests for a positive pid first.
void stop(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// --- The exporters (other processes) ---------------------------------------------

int echo(int fd)
{
    char buf[64];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A read of 0 means the other end is closed and a negative one an error; both end the
        // child. Bytes go back in whatever pieces they arrive, so the sender has to gather them
        // itself.
        if (n <= 0 || write(fd, buf, size_t(n)) != n)
            return 0;
    }
}

int exportOnPeer(int fd)
{
    registerVarkoInterfaces();
    auto conn = Connection::acceptPeer(fd);
    conn->exportFixed("/app", ComPtr<IUnknown>(static_cast<IUnknown*>(new testhost::Model)),
                      {&Remote<IVarkoApplication>::info()});
    // The loop ends when the connection closes, so this process does not outlive its benchmark
    // even if no signal reaches it.
    conn->onClosed([] { QCoreApplication::exit(0); });
    return QCoreApplication::exec();
}

int exportOnBus(const std::string& name)
{
    registerVarkoInterfaces();
    auto bus = Connection::openSession();
    bus->exportFixed("/app", ComPtr<IUnknown>(static_cast<IUnknown*>(new testhost::Model)),
                     {&Remote<IVarkoApplication>::info()});
    // The name is requested after "/app" is exported. The host side waits for this name and calls
    // at once, so a name taken earlier could be seen before the object is there.
    sd_bus_request_name(bus->bus(), name.c_str(), 0);
    bus->rearm();
    bus->onClosed([] { QCoreApplication::exit(0); });
    return QCoreApplication::exec();
}

// --- The host side --------------------------------------------------------------

struct Link {
    // -1 stands for no child, which the destructor leaves alone.
    pid_t child = -1;
    std::shared_ptr<Connection> conn;
    // These proxies are kept for the whole run, so that a timed loop makes one call on a ready
    // object and not the lookups that lead to it.
    ComPtr<IVarkoApplication> app;
    ComPtr<IVarkoSelection> selection;
    ComPtr<IVarkoContourPart> part;

    // Needs conn to be set. Starts from the root object at "/app" and walks to the first part of
    // the first selected object. The destination is a bus name, or empty on the peer channel,
    // where no daemon routes by name.
    void reach(const std::string& destination)
    {
        app = Remote<IVarkoApplication>::proxy(makeRemoteRef(conn, destination, "/app", false));
        selection = app->Selection();
        part = app->ActiveDb()->MapObjects()->GetObject(selection->Ids(0))->Shapes()->Item(0)->Contour()->Item(0);
    }
    // The order matters: the proxies are let go while the connection is still open, then the
    // connection closes, then the child is stopped. Left to the members' own destruction, the
    // proxies would be released only after close(), since members go after this body has run.
    ~Link()
    {
        part = nullptr;
        selection = nullptr;
        app = nullptr;
        if (conn)
            conn->close();
        if (child > 0)
            stop(child);
    }
};

std::unique_ptr<Link> peer()
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    auto r = std::make_unique<Link>();
    // The descriptor's number travels as text and main turns it back with atoi. Our copy of that
    // end is closed right after, so that a read here sees end of file if the child dies instead of
    // waiting for ever.
    r->child = spawnSelf({"--export-peer", std::to_string(sv[1])}, sv[1]);
    ::close(sv[1]);
    r->conn = Connection::connectPeer(sv[0]);
    r->reach("");
    return r;
}

std::unique_ptr<Link> throughDaemon()
{
    // Static, so one bus is started at the first call and serves all later Links until the program
    // ends. It comes before the child is spawned and before our own session connection is opened.
    static testing::PrivateBus bus;
    // The pid is this process's, so each Link of a run asks for the same name; stop() has waited
    // for the previous owner by then.
    const std::string name = "KorvelBench.Host" + std::to_string(getpid());
    auto r = std::make_unique<Link>();
    r->child = spawnSelf({"--export-bus", name});
    r->conn = Connection::openSession();
    // Wait for the exporter's name.
    for (int i = 0; i < 500; ++i) {
        sd_bus_message* reply = nullptr;
        // An int and not a bool, because sd-bus writes a "b" value through an int pointer.
        int has = 0;
        if (sd_bus_call_method(r->conn->bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                               name.c_str()) >= 0) {
            sd_bus_message_read(reply, "b", &has);
            sd_bus_message_unref(reply);
        }
        if (has)
            break;
        // 500 tries with 10 ms between them give the exporter about five seconds to start.
        usleep(10000);
    }
    r->reach(name);
    return r;
}

void BM_a_SocketPairFloor(benchmark::State& state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    const pid_t child = spawnSelf({"--echo", std::to_string(sv[1])}, sv[1]);
    ::close(sv[1]);
    // The rest of the array is zero, and all 32 bytes are sent, not just the five letters.
    char msg[32] = "Count";
    for (auto _ : state) {
        if (write(sv[0], msg, sizeof msg) != sizeof msg)
            state.SkipWithError("write failed");
        size_t got = 0;
        // A stream socket may hand over less than was sent, for example 20 bytes and then 12, so
        // the round trip counts as done only when all 32 are back.
        while (got < sizeof msg) {
            const ssize_t n = read(sv[0], msg + got, sizeof msg - got);
            if (n <= 0) {
                state.SkipWithError("read failed");
                break;
            }
            got += size_t(n);
        }
    }
    ::close(sv[0]);
    stop(child);
}

// The way to open the link is a template argument, so both transports run the same body. Open()
// stands before the loop, which leaves process start and lookups out of the time.
template <std::unique_ptr<Link> (*Open)()>
void SelectionCount(benchmark::State& state)
{
    auto r = Open();
    int32_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(n = r->selection->Count());
    // n stays 0 unless a call brings back an answer, so this also shows that the calls reached the
    // exporter's model.
    if (n != 1)
        state.SkipWithError("wrong count");
}

template <std::unique_ptr<Link> (*Open)()>
void GetVertex(benchmark::State& state)
{
    auto r = Open();
    double x = 0, y = 0, c = 0;
    for (auto _ : state) {
        r->part->GetVertex(1, x, y, c);
        benchmark::DoNotOptimize(x);
    }
    if (x != 110 || y != 200)
        state.SkipWithError("wrong vertex");
}

// These plain functions give each run a simple name. The letters a, b and c also set the order of
// the closing table, which is sorted by name.
void BM_b_PeerSelectionCount(benchmark::State& s) { SelectionCount<peer>(s); }
void BM_b_PeerGetVertex(benchmark::State& s) { GetVertex<peer>(s); }
void BM_c_DaemonSelectionCount(benchmark::State& s) { SelectionCount<throughDaemon>(s); }
void BM_c_DaemonGetVertex(benchmark::State& s) { GetVertex<throughDaemon>(s); }

// Real time is needed because most of a round trip passes in other processes, which this one's CPU
// time would miss. The repetitions produce the median that RatioReporter picks out.
#define KORVEL_BENCH(f) BENCHMARK(f)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond)
KORVEL_BENCH(BM_a_SocketPairFloor);
KORVEL_BENCH(BM_b_PeerSelectionCount);
KORVEL_BENCH(BM_b_PeerGetVertex);
KORVEL_BENCH(BM_c_DaemonSelectionCount);
KORVEL_BENCH(BM_c_DaemonGetVertex);

// Prints the runs as usual, then each median against the floor's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // Each benchmark arrives as several aggregates, and only the median is kept. The key is
        // the bare function name, without the suffixes for repetitions and real time, so that
        // Finalize can find the floor by it. The times are in microseconds because KORVEL_BENCH
        // sets that unit for each run.
        for (const auto& run : runs)
            if (run.aggregate_name == "median")
                medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        auto floor = medians_.find("BM_a_SocketPairFloor");
        // The floor is absent when a filter leaves it out; the table is then dropped, as there is
        // nothing to divide by. With a floor of 10 us, a median of 45 us prints as 4.50x.
        if (floor == medians_.end() || floor->second <= 0)
            return;
        std::printf("\nMedian round trip against the socket-pair floor (%.2f us):\n", floor->second);
        for (const auto& [name, t] : medians_)
            std::printf("  %-28s %8.2f us  %5.2fx\n", name.c_str(), t, t / floor->second);
    }

private:
    std::map<std::string, double> medians_;
};

} // namespace

int main(int argc, char** argv)
{
    // Handled before the Qt application is made, so the floor's child runs nothing but the echo
    // loop.
    if (argc == 3 && std::string(argv[1]) == "--echo")
        return echo(std::atoi(argv[2]));
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "--export-peer")
        return exportOnPeer(std::atoi(argv[2]));
    if (argc == 3 && std::string(argv[1]) == "--export-bus")
        return exportOnBus(argv[2]);
    // Each exporter registers the interfaces for itself; this call is for the proxies in the
    // benchmark process.
    registerVarkoInterfaces();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
