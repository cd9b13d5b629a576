// Time per vertex of "Топо" and "Площадь" on a 10,000-vertex object, the host
// calls each makes per vertex, and the ratio of the time per vertex to (calls
// per vertex × one raw host call on the same channel):
// - InProcess: against the host model in this process;
// - Remote/InMemory and Remote/MapFile: against varko's host model served by
//   another process over the peer-to-peer D-Bus channel, as korvel calls it,
//   the map kept in memory only or also committed to a map file as varko does.
// The raw host call is a vertex read (GetVertex), timed beside each run.
// ObjectCallAndRelease is a call that hands out an object, with its release.
// SettingsRead is one read of DB.ini as "Топо" makes six of per point; the
// runs of "Топо" also say what those reads cost per vertex and what the ratio
// would be without them.

#include "HostModel.h"
#include "IniFile.h"
#include "MapDatabase.h"
#include "UMain.h"
#include "VarkoRemote.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include <iconv.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvel {
namespace {

constexpr int kVertices = 10000;
constexpr int kRawCalls = 4000;

const char* const kIni = "[TableField]\nTable=Parcels\nField=Name\n"
                         "[PointName]\nLayer=0001000A0001\nStyle=0001000A0002\n"
                         "[InTableField]\nTable=Points\nField=Text\nX=CoordX\nY=CoordY\n"
                         "[Участок]\nLayer=0001000B0001\nStyle=0001000B0002\n";

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A map with one selected object of one closed part of `vertices` vertices.
std::unique_ptr<HostModel> BigObjectMap(int vertices)
{
    auto host = std::make_unique<HostModel>();
    host->addLayer("000100095C18", "Участки");
    host->addLayer("0001000A0001", "Точки");
    host->addLayer("0001000B0001", "Площади");
    host->addStyle("000100095C1A", "Граница участка");
    host->addStyle("0001000A0002", "Точка");
    host->addStyle("0001000B0002", "Заливка");
    PartData part;
    part.closed = true;
    for (int i = 0; i < vertices; ++i)
        part.vertices.push_back({6543210.5 + i, 4321000.25 + (i % 7), 0});
    ShapeData shape;
    shape.styleId = "000100095C1A";
    shape.parts.push_back(std::move(part));
    ObjectData object;
    object.layerId = "000100095C18";
    object.shapes.push_back(std::move(shape));
    host->setSelection({host->add(std::move(object))});
    return host;
}

// Seconds per vertex read of the selected object's first part, on whatever
// channel `app` is reached through.
double RawCallSeconds(const ComPtr<IVarkoApplication>& app)
{
    const auto objects = app->ActiveDb()->MapObjects();
    const auto part = objects->GetObject(app->Selection()->Ids(0))->Shapes()->Item(0)->Contour()->Item(0);
    double x, y, c;
    const auto start = Clock::now();
    for (int i = 0; i < kRawCalls; ++i)
        part->GetVertex(i & 15, x, y, c);
    benchmark::DoNotOptimize(x);
    return secondsSince(start) / kRawCalls;
}

// Seconds per settings read as the commands make them (the file read afresh).
double SettingsReadSeconds()
{
    constexpr int reads = 1000;
    const auto start = Clock::now();
    for (int i = 0; i < reads; ++i)
        benchmark::DoNotOptimize(ReadSetting("InTableField", "Y"));
    return secondsSince(start) / reads;
}

// ---------------------------------------------------------------- the host in another process

// Control requests from the benchmark to the serving process, one byte each.
enum : char { NewMapInMemory = 'M', NewMapWithFile = 'F', StartRecording = 'R', StopRecording = 'S' };

// Serves a fresh big map at "/bench/<n>" per request, as varko serves its model.
class HostProcess {
public:
    HostProcess(int peerFd, int controlFd, std::string mapBase)
        : control_(controlFd), mapBase_(std::move(mapBase)), conn_(Connection::acceptPeer(peerFd))
    {
        conn_->onClosed([] { QCoreApplication::exit(0); });
        auto* notifier = new QSocketNotifier(control_, QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier, &QSocketNotifier::activated, [this] { serveControl(); });
    }
    ~HostProcess()
    {
        db_.reset();
        removeMapFile();
    }

private:
    void serveControl()
    {
        char request = 0;
        if (read(control_, &request, 1) != 1) {
            QCoreApplication::exit(0);
            return;
        }
        uint64_t answer = 0;
        switch (request) {
        case NewMapInMemory:
        case NewMapWithFile:
            answer = newMap(request == NewMapWithFile);
            break;
        case StartRecording:
            model_->clearLog();
            model_->startRecording();
            break;
        case StopRecording:
            model_->stopRecording();
            answer = model_->log().size();
            break;
        }
        if (write(control_, &answer, sizeof answer) != sizeof answer)
            QCoreApplication::exit(1);
    }

    uint64_t newMap(bool withFile)
    {
        // The previous map's objects stay exported (fixed paths live as long
        // as the connection); only its file goes.
        db_.reset();
        removeMapFile();
        models_.push_back(BigObjectMap(kVertices));
        model_ = models_.back().get();
        if (withFile)
            db_ = MapDatabase::create(mapFile(), *model_);
        conn_->exportFixed("/bench/" + std::to_string(models_.size()), model_->application(),
                           {&Remote<IVarkoApplication>::info()});
        return models_.size();
    }

    std::string mapFile() const { return mapBase_ + ".vkm"; }
    void removeMapFile() const
    {
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(mapFile() + suffix);
    }

    int control_;
    std::string mapBase_;
    std::shared_ptr<Connection> conn_;
    std::vector<std::unique_ptr<HostModel>> models_;
    HostModel* model_ = nullptr;
    std::unique_ptr<MapDatabase> db_;
};

int ServeHost(int peerFd, int controlFd, const std::string& mapBase, int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    registerVarkoInterfaces();
    HostProcess host(peerFd, controlFd, mapBase);
    return QCoreApplication::exec();
}

// The benchmark's side of the serving process.
class RemoteHost {
public:
    RemoteHost(std::shared_ptr<Connection> channel, int controlFd) : channel_(std::move(channel)), control_(controlFd)
    {
    }

    ComPtr<IVarkoApplication> newMap(bool withFile)
    {
        const uint64_t n = ask(withFile ? NewMapWithFile : NewMapInMemory);
        return Remote<IVarkoApplication>::proxy(
            makeRemoteRef(channel_, "", "/bench/" + std::to_string(n), false));
    }
    void startRecording() { ask(StartRecording); }
    uint64_t stopRecording() { return ask(StopRecording); }
    void close()
    {
        channel_->close();
        ::close(control_);
    }

private:
    uint64_t ask(char request)
    {
        uint64_t answer = 0;
        if (write(control_, &request, 1) != 1 || read(control_, &answer, sizeof answer) != sizeof answer)
            throw std::runtime_error("the serving process does not answer");
        return answer;
    }

    std::shared_ptr<Connection> channel_;
    int control_;
};

RemoteHost* remoteHost = nullptr;

// ---------------------------------------------------------------- the runs

// A command and the settings reads it makes per vertex ("Топо" stores three
// values per point, each reading its table and field keys).
struct Command {
    void (TForm1::*handler)();
    int readsPerVertex;
};
const Command Topo{&TForm1::Button1Click, 6};
const Command Area{&TForm1::Button4Click, 0};

// One run of `command` per iteration against a fresh map reached through
// `newMap`; only the command is timed, the host calls counted in the first.
template <class NewMap, class Record, class Count>
void RunCommand(benchmark::State& state, const Command& command, NewMap newMap, Record record, Count count)
{
    double commandSeconds = 0, rawSeconds = 0, readSeconds = 0;
    uint64_t calls = 0;
    bool counting = true;
    for (auto _ : state) {
        ComPtr<IVarkoApplication> app = newMap();
        rawSeconds += RawCallSeconds(app);
        if (command.readsPerVertex)
            readSeconds += SettingsReadSeconds();
        auto form = std::make_unique<TForm1>();
        form->SetApp(app);
        form->show(); // as in use: a visible window lays out what it is given
        QApplication::processEvents();
        if (counting)
            record();

        const auto start = Clock::now();
        form->RunHandler(command.handler);
        const double seconds = secondsSince(start);

        state.SetIterationTime(seconds);
        commandSeconds += seconds;
        if (counting)
            calls = count();
        counting = false;
        form.reset();
        ReleaseModuleState(); // the working state's references into this map
        app = nullptr;
    }
    const double runs = double(state.iterations());
    const double callsPerVertex = double(calls) / kVertices;
    const double perVertex = commandSeconds / runs / kVertices;
    const double rawCall = rawSeconds / runs;
    state.counters["calls_per_vertex"] = callsPerVertex;
    state.counters["us_per_vertex"] = perVertex * 1e6;
    state.counters["raw_call_us"] = rawCall * 1e6;
    // In process a call costs a fraction of a microsecond and the command's own
    // work dominates; over the channel the round trips do.
    state.counters["ratio"] = perVertex / (callsPerVertex * rawCall);
    if (command.readsPerVertex) {
        const double reads = command.readsPerVertex * readSeconds / runs;
        state.counters["settings_us_per_vertex"] = reads * 1e6;
        state.counters["ratio_without_settings"] = (perVertex - reads) / (callsPerVertex * rawCall);
    }
}

void RunInProcess(benchmark::State& state, const Command& command)
{
    std::unique_ptr<HostModel> host;
    RunCommand(
        state, command,
        [&] {
            host = BigObjectMap(kVertices);
            return host->application();
        },
        [&] {
            host->clearLog();
            host->startRecording();
        },
        [&] { return uint64_t(host->log().size()); });
}

void RunRemote(benchmark::State& state, const Command& command, bool withFile)
{
    RunCommand(
        state, command, [&] { return remoteHost->newMap(withFile); }, [] { remoteHost->startRecording(); },
        [] { return remoteHost->stopRecording(); });
}

void BM_TopoInProcess(benchmark::State& state) { RunInProcess(state, Topo); }
void BM_AreaInProcess(benchmark::State& state) { RunInProcess(state, Area); }
void BM_TopoRemoteInMemory(benchmark::State& state) { RunRemote(state, Topo, false); }
void BM_AreaRemoteInMemory(benchmark::State& state) { RunRemote(state, Area, false); }
void BM_TopoRemoteMapFile(benchmark::State& state) { RunRemote(state, Topo, true); }
void BM_AreaRemoteMapFile(benchmark::State& state) { RunRemote(state, Area, true); }

// A 16-vertex map, served by the other process or held in `local`.
ComPtr<IVarkoApplication> SmallHost(bool remote, std::unique_ptr<HostModel>& local)
{
    if (remote)
        return remoteHost->newMap(false);
    local = BigObjectMap(16);
    return local->application();
}

// One host call of the kind the walk makes most: a vertex read.
void BM_RawHostCall(benchmark::State& state, bool remote)
{
    std::unique_ptr<HostModel> local;
    const ComPtr<IVarkoApplication> app = SmallHost(remote, local);
    auto part = app->ActiveDb()->MapObjects()->GetObject(app->Selection()->Ids(0))->Shapes()->Item(0)
                    ->Contour()->Item(0);
    double x, y, c;
    int32_t i = 0;
    for (auto _ : state) {
        part->GetVertex(i++ & 15, x, y, c);
        benchmark::DoNotOptimize(x);
    }
}

// A host call that hands out an object which is dropped at once, so that its
// release goes too: ten of "Топо"'s sixteen calls per point are of this kind.
void BM_ObjectCallAndRelease(benchmark::State& state, bool remote)
{
    std::unique_ptr<HostModel> local;
    const ComPtr<IVarkoApplication> app = SmallHost(remote, local);
    for (auto _ : state)
        benchmark::DoNotOptimize(app->ActiveDb().get());
}

// One settings read as the commands make them, of the commands' DB.ini
// (Windows-1251, as varko's demo writes it) and of the same file in UTF-8.
std::string iniPath, utf8IniPath;

void BM_SettingsRead(benchmark::State& state, const std::string* path)
{
    const IniFile ini(*path);
    for (auto _ : state)
        benchmark::DoNotOptimize(ini.ReadString("InTableField", "Y", " "));
}

BENCHMARK_CAPTURE(BM_RawHostCall, InProcess, false);
BENCHMARK_CAPTURE(BM_RawHostCall, Remote, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ObjectCallAndRelease, InProcess, false);
BENCHMARK_CAPTURE(BM_ObjectCallAndRelease, Remote, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SettingsRead, Windows1251, &iniPath)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SettingsRead, Utf8, &utf8IniPath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TopoInProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_AreaInProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_TopoRemoteInMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_AreaRemoteInMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TopoRemoteMapFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_AreaRemoteMapFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace
} // namespace korvel

namespace {

std::string ToWindows1251(const std::string& utf8)
{
    iconv_t cd = iconv_open("CP1251", "UTF-8");
    std::string out(utf8.size(), '\0');
    char* src = const_cast<char*>(utf8.data());
    char* dst = out.data();
    size_t srcLeft = utf8.size(), dstLeft = out.size();
    const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == size_t(-1))
        throw std::runtime_error("the settings text has no Windows-1251 form");
    out.resize(out.size() - dstLeft);
    return out;
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return bool(out.flush());
}

} // namespace

int main(int argc, char** argv)
{
    using namespace korvel;
    // The serving process is forked before this one has a Qt application.
    int peer[2], control[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, peer) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
        return 1;
    const std::string mapBase =
        (std::filesystem::temp_directory_path() / ("tools-bench-" + std::to_string(getpid()))).string();
    const pid_t hostPid = fork();
    if (hostPid == 0) {
        close(peer[0]);
        close(control[0]);
        _exit(ServeHost(peer[1], control[1], mapBase, argc, argv));
    }
    close(peer[1]);
    close(control[1]);

    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir windows;
    setenv("WINDIR", windows.path().toUtf8().constData(), 1);
    QApplication app(argc, argv);
    iniPath = windows.filePath("DB.ini").toStdString();
    utf8IniPath = windows.filePath("DB-utf8.ini").toStdString();
    if (!WriteFile(iniPath, ToWindows1251(kIni)) || !WriteFile(utf8IniPath, kIni))
        return 1;
    registerVarkoInterfaces();
    RemoteHost remote(Connection::connectPeer(peer[0]), control[0]);
    remoteHost = &remote;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ReleaseModuleState();
    remote.close();
    waitpid(hostPid, nullptr, 0);
    return 0;
}
