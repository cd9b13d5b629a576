// A 100,000-row coordinate table, built once in a temporary folder.

#include "ParadoxTools.h"
#include "Table.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
extern "C" {
#include <paradox.h>
}

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace korvel;
namespace fs = std::filesystem;

constexpr int kRows = 100000;

// Owns the folder, the table in it and the rows it was made from. The rows stay in memory because
// the lookup keys and the SQLite copy are taken from them.
struct Fixture {
    fs::path dir;
    std::string db;
    std::vector<CoordinateRow> rows;
    Fixture()
    {
        // mkdtemp writes the final name over the X's, so it needs a string it may change.
        std::string tmpl = (fs::temp_directory_path() / "korvel-bde-bench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        db = (dir / "coords.db").string();
        // The fixed seed gives the same table on every run, so results can be compared.
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> x(6500000, 6600000), y(1200000, 1300000);
        for (int i = 0; i < kRows; ++i) {
            char id[16];
            // Twelve hex digits padded with zeros: row 255 becomes "0000000000FF". With the
            // terminator that is 13 bytes, which fits in id.
            std::snprintf(id, sizeof id, "%012X", i);
            // Coordinates are cut, not rounded, to two decimals: 6512345.678 becomes 651234567 and
            // then 6512345.67.
            rows.push_back({id, std::to_string(i), "", double(int64_t(x(rng) * 100)) / 100,
                            double(int64_t(y(rng) * 100)) / 100});
        }
        CreateCoordinateTable(db, rows);
    }
    ~Fixture() { fs::remove_all(dir); }
};

// Built at the first call and shared until the program ends. BM_PostWithIndexRegeneration changes
// the table on disk but not rows, so the lookups, which expect each key to be found, are
// registered ahead of it.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

// The keys looked up: every row's coordinates, in a shuffled order.
std::vector<std::pair<double, double>> lookupKeys()
{
    std::vector<std::pair<double, double>> keys;
    for (const auto& r : fixture().rows)
        keys.emplace_back(r.x, r.y);
    // Its own seed makes the order differ from the row order yet stay the same for both lookup
    // benchmarks.
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(11));
    return keys;
}

void BM_FindKey(benchmark::State& state)
{
    Table t;
    t.SetTableName(fixture().db);
    t.SetIndexName("Koord");
    t.Open();
    auto keys = lookupKeys();
    size_t i = 0;
    for (auto _ : state) {
        // After the last of the 100,000 keys the count wraps to the first, so any number of
        // iterations works.
        const auto& k = keys[i++ % keys.size()];
        bool found = t.FindKey(k.first, k.second);
        if (!found)
            state.SkipWithError("key not found");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FindKey);

void BM_SqliteIndexedLookup(benchmark::State& state)
{
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    // The index covers both columns of the query's condition, so a lookup is a search and not a
    // scan. The value is not in the index and costs a further step to the row.
    sqlite3_exec(db, "create table c(id text primary key, value text, free text, x real, y real);"
                     "create index koord on c(x, y);", nullptr, nullptr, nullptr);
    // One transaction around all inserts; otherwise each would be a transaction of its own and the
    // setup would take longer.
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "insert into c values(?, ?, ?, ?, ?)", -1, &ins, nullptr);
    for (const auto& r : fixture().rows) {
        // SQLITE_STATIC means SQLite keeps the pointer and makes no copy. That holds here because
        // the strings belong to the fixture, which outlives the statement.
        sqlite3_bind_text(ins, 1, r.id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 2, r.value.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 3, "", -1, SQLITE_STATIC);
        sqlite3_bind_double(ins, 4, r.x);
        sqlite3_bind_double(ins, 5, r.y);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "select value from c where x = ? and y = ? limit 1", -1, &q, nullptr);
    auto keys = lookupKeys();
    size_t i = 0;
    for (auto _ : state) {
        const auto& k = keys[i++ % keys.size()];
        sqlite3_bind_double(q, 1, k.first);
        sqlite3_bind_double(q, 2, k.second);
        // Comparing reals for equality works because the keys are the very doubles that were
        // inserted.
        if (sqlite3_step(q) != SQLITE_ROW)
            state.SkipWithError("key not found");
        benchmark::DoNotOptimize(sqlite3_column_text(q, 0));
        // Must follow the use of the column text, which the reset invalidates, and precede the
        // next binds, which SQLite refuses on a statement still in progress.
        sqlite3_reset(q);
    }
    // Statements go before the connection: sqlite3_close refuses to close while one is open.
    sqlite3_finalize(q);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteIndexedLookup);

// Open and read every row: the identifier as text and both coordinates as numbers.
void BM_TableFullRead(benchmark::State& state)
{
    for (auto _ : state) {
        Table t;
        t.SetTableName(fixture().db);
        t.Open();
        double sum = 0;
        size_t chars = 0;
        for (t.First(); !t.Eof(); t.Next()) {
            // Fields 0, 3 and 4 are the identifier and the two coordinates, in the order of the
            // fixture's rows. The sums give each value read a use, so the reads can't be optimized
            // away.
            chars += t.Fields(0).AsString().size();
            sum += t.Fields(3).AsFloat() + t.Fields(4).AsFloat();
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(chars);
    }
}
BENCHMARK(BM_TableFullRead)->Unit(benchmark::kMillisecond);

// Reads the same three columns as BM_TableFullRead with pxlib alone, opening included, so the
// difference between the two is what Table adds.
void BM_PxlibRawRead(benchmark::State& state)
{
    for (auto _ : state) {
        pxdoc_t* px = PX_new();
        FILE* fp = std::fopen(fixture().db.c_str(), "rb");
        PX_open_fp(px, fp);
        const int n = PX_get_num_records(px);
        // One buffer of the size given in the file's header is reused for each record.
        std::vector<char> rec(size_t(px->px_head->px_recordsize));
        double sum = 0;
        size_t chars = 0;
        for (int r = 0; r < n; ++r) {
            PX_get_record(px, r, rec.data());
            char* id = nullptr;
            // A positive result means there is a value, and pxlib has allocated the string; it has
            // to go back through the document's own free function.
            if (PX_get_data_alpha(px, rec.data(), 16, &id) > 0) {
                chars += std::strlen(id);
                px->free(px, id);
            }
            double x = 0, y = 0;
            // The offsets are fixed by the record layout: the identifier fills bytes 0 to 15, x
            // the eight from 96 and y the eight from 104. A change to the table's columns has to
            // be carried over here.
            PX_get_data_double(px, rec.data() + 96, 8, &x);
            PX_get_data_double(px, rec.data() + 104, 8, &y);
            sum += x + y;
        }
        PX_close(px);
        PX_delete(px);
        std::fclose(fp);
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(chars);
    }
}
BENCHMARK(BM_PxlibRawRead)->Unit(benchmark::kMillisecond);

// One row's coordinates posted and the index "Koord" regenerated and swapped in.
void BM_PostWithIndexRegeneration(benchmark::State& state)
{
    Table t;
    t.SetTableName(fixture().db);
    t.SetIndexName("Koord");
    t.Open();
    int n = 0;
    for (auto _ : state) {
        t.First();
        t.Edit();
        // The new values, 7000000, 7000001 and so on, lie above the fixture's upper bound of
        // 6600000, so they match no original row and each pass changes the indexed coordinate.
        t.Fields(3).SetAsString(std::to_string(7000000 + n++));
        t.Post();
        t.Flush();
    }
}
BENCHMARK(BM_PostWithIndexRegeneration)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
