// A process killed between posts: nothing it posted is lost and the table
// it leaves reads and verifies.

#include "BdeTestSupport.h"
#include "ParadoxTools.h"
#include "Table.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace korvel {
namespace {

using test::TempDir;

struct Crash {
    const char* name;
    int postsBeforeKill;  // acknowledged posts before SIGKILL
    int flushEvery;       // 0: never flush
    bool textCoordinates;
};

std::ostream& operator<<(std::ostream& o, const Crash& c) { return o << c.name; }

class KilledWriter : public ::testing::TestWithParam<Crash> {};

TEST_P(KilledWriter, LeavesATableThatReadsAndVerifies)
{
    const Crash& c = GetParam();
    TempDir dir;
    const std::string db = dir.file("coords.db");
    std::vector<CoordinateRow> rows;
    for (int i = 0; i < 300; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "OBJ%05d", i);
        rows.push_back({id, std::to_string(i), "", double(i), double(-i)});
    }
    CoordinateTableOptions options;
    options.coordinatesAsText = c.textCoordinates;
    CreateCoordinateTable(db, rows, options);

    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFd[0]);
        try {
            Table t;
            t.SetTableName(db);
            t.SetIndexName("Koord");
            t.Open();
            t.SetIndexName("");  // walk in stored order while x moves the rows in Koord
            int posted = 0;
            for (;;) {
                for (t.First(); !t.Eof(); t.Next()) {
                    t.Edit();
                    t.Fields(3).SetAsString(std::to_string(100000 + posted));
                    t.Post();
                    ++posted;
                    if (c.flushEvery && posted % c.flushEvery == 0)
                        t.Flush();
                    // Acknowledge the post: the parent may kill us from here on.
                    char ack[64];
                    int n = std::snprintf(ack, sizeof ack, "%s %d\n", t.Fields(0).AsString().c_str(), posted);
                    if (write(pipeFd[1], ack, size_t(n)) != n)
                        _exit(2);
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "writer failed: %s\n", e.what());
            _exit(1);
        }
    }
    close(pipeFd[1]);
    FILE* acks = fdopen(pipeFd[0], "r");
    std::map<std::string, int> lastValue;  // per row, the x of its last acknowledged post
    char id[64];
    int posted = 0;
    for (int i = 0; i < c.postsBeforeKill; ++i) {
        ASSERT_EQ(std::fscanf(acks, "%63s %d", id, &posted), 2) << "the writer stopped early";
        lastValue[id] = 100000 + posted - 1;
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    fclose(acks);
    ASSERT_TRUE(WIFSIGNALED(status));

    Table t;
    t.SetTableName(db);
    t.SetIndexName("Koord");
    t.Open();  // completes what the killed writer left
    EXPECT_EQ(t.RecordCount(), 300);
    int checked = 0;
    for (t.First(); !t.Eof(); t.Next()) {
        auto it = lastValue.find(t.Fields(0).AsString());
        if (it == lastValue.end())
            continue;
        // A post after the last acknowledged one may have landed too; none is lost.
        EXPECT_GE(t.Fields(3).AsFloat(), it->second) << it->first;
        ++checked;
    }
    EXPECT_EQ(checked, int(lastValue.size()));
    t.Close();
    EXPECT_EQ(VerifyTable(db), std::vector<std::string>{});
    for (const auto& e : test::fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find("korvel"), std::string::npos) << "left behind: " << e.path();
}

INSTANTIATE_TEST_SUITE_P(
    Kills, KilledWriter,
    ::testing::Values(Crash{"AfterOnePost", 1, 0, false}, Crash{"AfterManyPosts", 40, 0, false},
                      Crash{"WhileFlushingOften", 57, 3, false}, Crash{"RightAfterAFlush", 20, 5, false},
                      Crash{"TextCoordinates", 33, 4, true}, Crash{"MoreThanOnePass", 420, 50, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvel
