// Time per vertex of "Топо" and "Площадь" on a 10,000-vertex object against the
// in-process host model, the host calls each makes per vertex, and the cost of
// one raw host call to compare them with.

#include "HostModel.h"
#include "UMain.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace korvel {
namespace {

constexpr int kVertices = 10000;

const char* const kIni = "[TableField]\nTable=Parcels\nField=Name\n"
                         "[PointName]\nLayer=0001000A0001\nStyle=0001000A0002\n"
                         "[InTableField]\nTable=Points\nField=Text\nX=CoordX\nY=CoordY\n"
                         "[Участок]\nLayer=0001000B0001\nStyle=0001000B0002\n";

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

void RunCommand(benchmark::State& state, void (TForm1::*command)())
{
    double callsPerVertex = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto host = BigObjectMap(kVertices);
        auto form = std::make_unique<TForm1>();
        form->SetApp(host->application());
        form->show(); // as in use: a visible window lays out what it is given
        QApplication::processEvents();
        const bool count = callsPerVertex == 0;
        if (count)
            host->startRecording();
        state.ResumeTiming();

        form->RunHandler(command);

        state.PauseTiming();
        if (count)
            callsPerVertex = double(host->log().size()) / kVertices;
        form.reset();
        host.reset();
        state.ResumeTiming();
    }
    state.counters["vertices"] = kVertices;
    state.counters["calls_per_vertex"] = callsPerVertex;
    state.counters["time_per_vertex"] = benchmark::Counter(
        kVertices, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Topo(benchmark::State& state) { RunCommand(state, &TForm1::Button1Click); }
void BM_Area(benchmark::State& state) { RunCommand(state, &TForm1::Button4Click); }

// One host call of the kind the walk makes most: a vertex read.
void BM_RawHostCall(benchmark::State& state)
{
    auto host = BigObjectMap(16);
    auto part = host->application()->ActiveDb()->MapObjects()->GetObject(host->selection()[0])
                    ->Shapes()->Item(0)->Contour()->Item(0);
    double x, y, c;
    int32_t i = 0;
    for (auto _ : state) {
        part->GetVertex(i++ & 15, x, y, c);
        benchmark::DoNotOptimize(x);
    }
}

BENCHMARK(BM_RawHostCall);
BENCHMARK(BM_Topo)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Area)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
} // namespace korvel

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir windows;
    setenv("WINDIR", windows.path().toUtf8().constData(), 1);
    QApplication app(argc, argv);
    QFile ini(windows.filePath("DB.ini"));
    if (!ini.open(QIODevice::WriteOnly) || ini.write(korvel::kIni) < 0)
        return 1;
    ini.close();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    korvel::ReleaseModuleState();
    return 0;
}
