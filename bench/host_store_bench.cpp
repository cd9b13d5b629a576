// What a command pays per point: AddObject, a shape, a part, a vertex, three
// values and UpdateChanges; in memory only, and committed to a map file with
// synchronous NORMAL and FULL. The file lies in $TMPDIR (default /tmp): put
// it on the disk you care about.

#include "MapDatabase.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

namespace korvel {
namespace {

constexpr const char* Layer = "000100095C20";
constexpr const char* Style = "000100095C21";

void addPoint(IVarkoMapObjects& objects, double x, double y)
{
    auto point = objects.AddObject(Layer);
    point->Shapes()->Insert(0, Style)->Contour()->Insert(-1)->InsertVertex(-1, x, y, 0);
    auto sem = point->SemData();
    sem->SetValue("Точки", "Имя", Variant("н1"), 0);
    sem->SetValue("Точки", "X", Variant(x), 0);
    sem->SetValue("Точки", "Y", Variant(y), 0);
    objects.UpdateChanges();
}

void CommitPoint(benchmark::State& state, int mode)
{
    HostModel map;
    map.addLayer(Layer, "Точки");
    map.addStyle(Style, "Точка");
    const auto path = std::filesystem::temp_directory_path() /
                      ("varko-bench-" + std::to_string(getpid()) + ".vkm");
    std::filesystem::remove(path);
    std::unique_ptr<MapDatabase> db;
    if (mode > 0) {
        db = MapDatabase::create(path.string(), map);
        db->setSync(mode == 1 ? MapDatabase::Sync::Normal : MapDatabase::Sync::Full);
    }
    auto objects = map.application()->ActiveDb()->MapObjects();
    double x = 0;
    for (auto _ : state)
        addPoint(*objects, x += 1, 2);
    db.reset();
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path.string() + suffix);
}

BENCHMARK_CAPTURE(CommitPoint, InMemory, 0)->UseRealTime();
BENCHMARK_CAPTURE(CommitPoint, FileSyncNormal, 1)->UseRealTime();
BENCHMARK_CAPTURE(CommitPoint, FileSyncFull, 2)->UseRealTime();

} // namespace
} // namespace korvel

BENCHMARK_MAIN();
