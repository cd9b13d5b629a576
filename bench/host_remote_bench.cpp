// In one run: an AF_UNIX socket-pair round trip (the floor), GetVertex and
// AddObject+UpdateChanges answered by varko's host model in another process
// over the peer-to-peer D-Bus channel, the latter both with a map file
// (synchronous NORMAL, in $TMPDIR) and in memory only.

#include "MapDatabase.h"
#include "VarkoRemote.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <filesystem>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace korvel;

namespace {

constexpr const char* Layer = "000100095C18";
constexpr const char* Style = "000100095C1A";

void fillMap(HostModel& map)
{
    map.addLayer(Layer, "Участки");
    map.addStyle(Style, "Граница участка");
    // The id is set by hand because GetVertex asks for this object by the same literal. Its part
    // is a closed triangle, and vertex 1 is (1060, 1000).
    map.add(ObjectData{.id = "000000000001",
                       .layerId = Layer,
                       .shapes = {ShapeData{.styleId = Style,
                                            .parts = {PartData{.vertices = {{1000, 1000}, {1060, 1000},
                                                                            {1060, 1040}},
                                                               .closed = true}}}}});
}

// The host: one model with a map file at "/file", one in memory at "/memory".
int serveHost(int fd, const std::string& mapPath, int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    registerVarkoInterfaces();
    // Both models start with the same content, so the two AddObject runs differ only in the map
    // file.
    HostModel stored, memory;
    fillMap(stored);
    fillMap(memory);
    // Made after the map is filled, and held until the event loop returns so that the file stays
    // attached to the model while calls are served.
    auto db = MapDatabase::create(mapPath, stored);
    auto conn = Connection::acceptPeer(fd);
    conn->exportFixed("/file", stored.application(), {&Remote<IVarkoApplication>::info()});
    conn->exportFixed("/memory", memory.application(), {&Remote<IVarkoApplication>::info()});
    conn->onClosed([] { QCoreApplication::exit(0); });
    return QCoreApplication::exec();
}

int echo(int fd)
{
    char buf[64];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0 || write(fd, buf, n) != n)
            return 0;
    }
}

// Benchmark functions receive only their state, so main hands them the socket and the channel
// through these two globals. Both must be set before the benchmarks run.
int floorFd = -1;
std::shared_ptr<Connection> channel;

ComPtr<IVarkoApplication> host(const char* path)
{
    return Remote<IVarkoApplication>::proxy(makeRemoteRef(channel, "", path, false));
}

void SocketPairRoundTrip(benchmark::State& state)
{
    char buf[16] = {};
    for (auto _ : state) {
        // The 16 bytes are sent in one write and expected back in one read; a short count is taken
        // as a failure.
        if (write(floorFd, buf, sizeof buf) != sizeof buf || read(floorFd, buf, sizeof buf) != sizeof buf)
            state.SkipWithError("echo failed");
    }
}

void GetVertex(benchmark::State& state)
{
    // The walk to the part takes many calls, so it is done once, ahead of the timed loop.
    auto part = host("/file")->ActiveDb()->MapObjects()->GetObject("000000000001")->Shapes()->Item(0)
                    ->Contour()->Item(0);
    double x, y, c;
    for (auto _ : state) {
        part->GetVertex(1, x, y, c);
        benchmark::DoNotOptimize(x);
    }
}

void AddObjectUpdateChanges(benchmark::State& state, const char* path)
{
    auto objects = host(path)->ActiveDb()->MapObjects();
    for (auto _ : state) {
        // Nothing removes the objects again, so the map grows by one with each iteration, and a
        // longer run measures a larger map.
        objects->AddObject(Layer);
        objects->UpdateChanges();
    }
}

// Wall-clock time is used because the answers are worked out in the child processes.
#define HOST_BENCH(...) \
    __VA_ARGS__->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond)

HOST_BENCH(BENCHMARK(SocketPairRoundTrip));
HOST_BENCH(BENCHMARK(GetVertex));
HOST_BENCH(BENCHMARK_CAPTURE(AddObjectUpdateChanges, MapFile, "/file"));
HOST_BENCH(BENCHMARK_CAPTURE(AddObjectUpdateChanges, InMemory, "/memory"));

} // namespace

int main(int argc, char** argv)
{
    // Settled before the fork, so the serving child and the clean-up at the end of main use the
    // same name. The pid keeps runs at the same time apart.
    const auto mapPath =
        (std::filesystem::temp_directory_path() / ("varko-remote-bench-" + std::to_string(getpid()) + ".vkm"))
            .string();
    int host[2], floor[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, host) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, floor) != 0)
        return 1;
    // Both forks come before this process makes its QCoreApplication; the serving child makes one
    // of its own, and the echo child needs none.
    const pid_t hostPid = fork();
    if (hostPid == 0) {
        close(host[0]);
        // _exit skips the exit handlers and the buffered output inherited from the parent, which
        // would otherwise run or be written twice. The locals of serveHost are already destroyed
        // when it returns.
        _exit(serveHost(host[1], mapPath, argc, argv));
    }
    const pid_t echoPid = fork();
    if (echoPid == 0) {
        close(floor[0]);
        _exit(echo(floor[1]));
    }
    close(host[1]);
    close(floor[1]);
    floorFd = floor[0];

    QCoreApplication app(argc, argv);
    registerVarkoInterfaces();
    channel = Connection::connectPeer(host[0]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    channel->close();
    // Dropped here by hand: as a global it would otherwise outlive the Qt application, which ends
    // with main.
    channel.reset();
    close(floorFd);
    waitpid(hostPid, nullptr, 0);
    waitpid(echoPid, nullptr, 0);
    // Done after the serving process has ended, so the files are no longer in use. The two
    // suffixes are SQLite's write-ahead log and its shared index; removing one that does not exist
    // is no error.
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(mapPath + suffix);
    return 0;
}
