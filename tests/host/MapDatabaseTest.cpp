/*
 * Runs edits through the same interfaces a command uses, writes them to a SQLite map file and
 * reads the file into a fresh HostModel to see what survived. describe() turns one object into
 * text and describeCommitted() does so for the committed state, so whole maps are compared as
 * lists of strings. The MapFile fixture gives each test its own directory and a path where no file
 * exists yet. Some tests damage the file before opening it, some kill a forked process that is
 * using it, and one holds a foreign write lock during a commit.
 */
#include "MapDatabase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* Layer = "000100095C18";
constexpr const char* Points = "000100095C20";
constexpr const char* Style = "000100095C1A";
constexpr const char* Label = "000100095C48";

// Everything of an object that a map file must keep, in one comparable text.
std::string describe(const ObjectData& o)
{
    // Seventeen significant digits tell any two different doubles apart, so a coordinate that
    // changed in its last bit on the way through the file gives a different text.
    std::ostringstream s;
    s.precision(17);
    s << o.id << " layer " << o.layerId;
    for (const auto& shape : o.shapes) {
        // A shape without a contour and one whose contour has no parts would otherwise read the
        // same; makeMap() relies on the mark for its label shape.
        s << " | shape " << shape.styleId << (shape.hasContour ? "" : " no-contour");
        for (const auto& part : shape.parts) {
            s << " [" << (part.closed ? "closed" : "open");
            for (const auto& v : part.vertices)
                s << " " << v.x << "," << v.y << "," << v.convexity;
            s << "]";
        }
    }
    for (const auto& [key, value] : o.semantics)
        s << " | " << key.table << "." << key.field << "." << key.row << "=" << value.debugString();
    for (const auto& id : o.linked)
        s << " | linked " << id;
    return s.str();
}

std::vector<std::string> describeCommitted(const HostModel& map)
{
    // Reads the committed state only, so pending edits never show up in the result. The ids come
    // from committedIds() itself, which is why findCommitted() is dereferenced without a check.
    std::vector<std::string> r;
    for (const auto& id : map.committedIds())
        r.push_back(describe(*map.findCommitted(id)));
    return r;
}

void addTables(HostModel& map)
{
    map.addLayer(Layer, "Участки");
    map.addLayer(Points, "Точки");
    map.addStyle(Style, "Граница участка");
    map.addStyle(Label, "Подпись");
}

// A point object made through the interfaces, as a command makes one.
void addPoint(IVarkoMapObjects& objects, double x, double y, const std::string& name)
{
    // Nothing is committed here: the new object stays pending until the caller runs
    // UpdateChanges(), and several tests depend on that.
    auto point = objects.AddObject(Points);
    point->Shapes()->Insert(0, Style)->Contour()->Insert(-1)->InsertVertex(-1, x, y, 0);
    point->SemData()->SetValue("Точки", "Имя", Variant(name), 0);
    point->SemData()->SetValue("Точки", "X", Variant(x), 0);
}

class MapFile : public ::testing::Test {
public:
    void SetUp() override
    {
        // The process id and the test name keep test runs side by side out of each other's files.
        // A parameterised test has a slash in its name, as in "AreRefusedNamingTheFile/Missing",
        // so the path can be nested and needs create_directories().
        dir = fs::temp_directory_path() /
              ("varko-map-test-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left, since a map file already
        // there would make create() refuse.
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "map.vkm").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Fills the map with two objects that cover the awkward cases: a closed part with an arc, an
    // open part, a part without vertices, a shape without a contour, a text and a number among the
    // semantics, and a link to an id that no object has. Objects added this way count as committed
    // at once, without UpdateChanges(). It is public because the lambdas in the BadFile table call
    // it from outside the class.
    void makeMap(HostModel& map)
    {
        addTables(map);
        // Added first because the second object needs its id for the link.
        const std::string linked = map.add(ObjectData{.layerId = Points});
        map.setText(linked, "Подписи", "Текст", "н1");
        map.add(ObjectData{
            .id = "000000000100",
            .layerId = Layer,
            .shapes = {ShapeData{.styleId = Style,
                                 .parts = {PartData{.vertices = {{0, 0, 0.5}, {10, 0}, {10, 10}},
                                                    .closed = true},
                                           PartData{.vertices = {{1, 1}, {2, 2}}},
                                           PartData{}}},
                       ShapeData{.styleId = Label, .hasContour = false}},
            .semantics = {{SemKey{"Участки", "Номер", 0}, Variant("28")},
                          {SemKey{"Участки", "Площадь", 0}, Variant(100.25)}},
            .linked = {linked, "000000000777"}});
    }

    fs::path dir;
    std::string path;
};

TEST_F(MapFile, CommitsSurviveReopeningAndPendingEditsDoNot)
{
    std::vector<std::string> expected;
    {
        HostModel map;
        makeMap(map);
        // Only Label gets a look here; Style is left out on purpose of the check below, which
        // expects an entry for it with label false after reopening. As db is declared after map,
        // it is destroyed first.
        auto db = MapDatabase::create(path, map, {{Label, StyleLook{0xff0000, true}}});
        auto objects = map.application()->ActiveDb()->MapObjects();
        // One large and one very small coordinate, so that rounding in either direction would show
        // in the 17-digit text.
        addPoint(*objects, 6543210.5, 5e-5, "н2");
        // Item(1) is the open part of the object from makeMap(), so this commit changes an
        // existing object as well as adding one.
        objects->GetObject("000000000100")->Shapes()->Item(0)->Contour()->Item(1)->SetClosed(VARIANT_TRUE);
        objects->UpdateChanges();
        // From here on nothing is committed: one new object and one changed value of a committed
        // object. Neither may appear in the list taken next, which therefore has 3 entries, two
        // from makeMap() and the first point.
        addPoint(*objects, 1, 2, "never committed");
        objects->GetObject("000000000100")->SemData()->SetValue("Участки", "Номер", Variant("29"), 0);
        expected = describeCommitted(map);
        ASSERT_EQ(expected.size(), 3u);
    }
    HostModel reopened;
    auto db = MapDatabase::open(path, reopened);
    EXPECT_EQ(describeCommitted(reopened), expected);
    // Equal lists mean that no pending object came back from the file.
    EXPECT_EQ(reopened.objectIds(), reopened.committedIds());
    EXPECT_EQ(reopened.layers(), (std::map<std::string, std::string>{{Layer, "Участки"}, {Points, "Точки"}}));
    EXPECT_EQ(reopened.styles().at(Label), "Подпись");
    EXPECT_EQ(db->looks().at(Label).rgb, 0xff0000u);
    EXPECT_TRUE(db->looks().at(Label).label);
    EXPECT_FALSE(db->looks().at(Style).label);

    // The reopened map goes on committing into the same file.
    auto objects = reopened.application()->ActiveDb()->MapObjects();
    addPoint(*objects, 3, 4, "н3");
    objects->UpdateChanges();
    expected = describeCommitted(reopened);
    // Closes the file before the third model reads it. That model must then hold 4 objects, the 3
    // reopened ones and the point just added.
    db.reset();
    HostModel third;
    MapDatabase::open(path, third);
    EXPECT_EQ(describeCommitted(third), expected);
    EXPECT_EQ(third.committedIds().size(), 4u);
}

TEST_F(MapFile, CreateRefusesAnExistingFile)
{
    std::ofstream(path) << "keep me";
    HostModel map;
    try {
        MapDatabase::create(path, map);
        // FAIL() returns from the test, so the content check below is reached only after a
        // refusal.
        FAIL();
    } catch (const MapFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Карта «" + path + "»: файл уже существует");
    }
    std::ifstream in(path);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
}

void sql(const std::string& path, const std::string& statement)
{
    // Works on the file through a connection of its own, past MapDatabase. sqlite3_open() creates
    // a missing file, which the case with another application's database needs.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

struct BadFile {
    const char* name;
    // Prepares the file at the path before it is opened; the fixture is passed along for cases
    // that start from a good map.
    std::function<void(MapFile&, const std::string& path)> make;
    std::string message; // after "Карта «path»: "
};

class BadFiles : public MapFile, public ::testing::WithParamInterface<BadFile> {};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

TEST_P(BadFiles, AreRefusedNamingTheFile)
{
    GetParam().make(*this, path);
    HostModel map;
    try {
        MapDatabase::open(path, map);
        FAIL() << "opened";
    } catch (const MapFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Карта «" + path + "»: " + GetParam().message);
    }
    // A refused file must leave the model empty, even when the damage is found after reading has
    // begun.
    EXPECT_TRUE(map.objectIds().empty());
}

INSTANTIATE_TEST_SUITE_P(
    MapDatabase, BadFiles,
    ::testing::Values(
        BadFile{"Missing", [](MapFile&, const std::string&) {}, "файл не найден"},
        BadFile{"TextFile",
                [](MapFile&, const std::string& p) {
                    std::ofstream(p) << "[DB]\nPathName=.\n" << std::string(2000, 'x');
                },
                "это не карта varko: файл не база данных SQLite (file is not a database)"},
        BadFile{"EmptyFile", [](MapFile&, const std::string& p) { std::ofstream{p}; },
                "это не карта varko: файл пуст"},
        BadFile{"OtherSqliteDatabase",
                [](MapFile&, const std::string& p) { sql(p, "CREATE TABLE t(a); INSERT INTO t VALUES(1);"); },
                "это не карта varko: база SQLite другого приложения"},
        BadFile{"NewerSchema",
                [](MapFile& t, const std::string& p) {
                    HostModel map;
                    t.makeMap(map);
                    // The returned object is a temporary, so the map is closed before sql() raises
                    // the schema number from outside.
                    MapDatabase::create(p, map);
                    sql(p, "PRAGMA user_version = 2");
                },
                "карта записана более новой версией varko (схема 2, эта версия понимает до 1)"},
        BadFile{"Truncated",
                [](MapFile& t, const std::string& p) {
                    {
                        HostModel map;
                        t.makeMap(map);
                        auto db = MapDatabase::create(p, map);
                        auto objects = map.application()->ActiveDb()->MapObjects();
                        // Three hundred objects with 40-character names make the file long enough
                        // that its first half still starts with an intact SQLite header. The
                        // letter wraps round after 'z': i = 26 gives 'a' again.
                        for (int i = 0; i < 300; ++i)
                            addPoint(*objects, i, i, std::string(40, 'a' + i % 26));
                        objects->UpdateChanges();
                    }
                    fs::resize_file(p, fs::file_size(p) / 2);
                },
                "файл повреждён или обрезан (database disk image is malformed)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a killed process

// Runs `child` in a forked process that reports progress through a pipe, and
// kills it with SIGKILL `delay` after it has written `lines` lines.
void runAndKill(const std::function<void(int fd)>& child, int lines,
                std::chrono::microseconds delay = {})
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child works on a copy of the parent's memory, so variables it captures by reference do
    // not change in the parent. Only the pipe and the map file carry anything back.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        child(fds[1]);
        // Keeps a child whose callback has returned alive until the signal comes; otherwise it
        // would exit by itself and the check for SIGKILL would fail.
        pause();
        _exit(0);
    }
    // With the parent's write end closed, read() reports the end of the pipe if the child dies
    // early, instead of blocking for good.
    close(fds[1]);
    int seen = 0;
    char c;
    while (seen < lines && read(fds[0], &c, 1) == 1)
        seen += c == '\n';
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    int status = 0;
    // Besides collecting the status, this makes sure the process is gone, and its file locks with
    // it, before the caller opens the map again.
    waitpid(pid, &status, 0);
    close(fds[0]);
    EXPECT_EQ(seen, lines) << "the child ended early";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

void say(int fd, const std::string& line)
{
    // The parent counts newlines and drops the text. A direct write() leaves nothing in a
    // user-space buffer that the kill could lose.
    const std::string text = line + "\n";
    [[maybe_unused]] auto n = write(fd, text.data(), text.size());
}

TEST_F(MapFile, KillBeforeUpdateChangesKeepsTheCommittedState)
{
    std::vector<std::string> committed;
    {
        // The scope closes the map before the fork, because an SQLite connection must not be
        // carried into a child process.
        HostModel map;
        makeMap(map);
        MapDatabase::create(path, map);
        committed = describeCommitted(map);
    }
    runAndKill(
        [&](int fd) {
            HostModel map;
            auto db = MapDatabase::open(path, map);
            auto objects = map.application()->ActiveDb()->MapObjects();
            addPoint(*objects, 5, 5, "committed");
            objects->UpdateChanges();
            say(fd, "committed " + describe(*map.findCommitted(map.committedIds().back())));
            // Two kinds of pending edit, a new object and a new shape in an old one. The second
            // line is sent only after both, so the kill cannot come before them.
            addPoint(*objects, 6, 6, "pending");
            objects->GetObject("000000000100")->Shapes()->Insert(0, Label);
            say(fd, "pending");
        },
        2);
    HostModel after;
    MapDatabase::open(path, after);
    const auto ids = after.committedIds();
    ASSERT_EQ(ids.size(), committed.size() + 1);
    auto kept = describeCommitted(after);
    // Takes out the one object the child committed; what remains must match the state from before
    // the fork, in the same order.
    kept.erase(std::find_if(kept.begin(), kept.end(), [](const std::string& d) { return d.find("'committed'") != std::string::npos; }));
    EXPECT_EQ(kept, committed);
    EXPECT_THAT(describe(*after.findCommitted(ids.back())), HasSubstr("'committed'"));
    // Two shapes as in makeMap(); a third would be the pending insertion.
    EXPECT_EQ(after.findCommitted("000000000100")->shapes.size(), 2u);
}

TEST_F(MapFile, KillDuringCommitsNeverLeavesHalfAnObject)
{
    // Each commit writes one object of 200 vertices that records its own size;
    // the process dies at various points of a stream of commits.
    constexpr int Vertices = 200;
    struct Case {
        int committedBeforeKill;
        std::chrono::microseconds delay;
    };
    // The delay runs from the moment the parent has read "enough", while the child goes on
    // committing. Case{2, 300us} thus kills it 300 microseconds after the second commit was
    // reported, wherever a later commit then stands.
    for (auto [committedBeforeKill, delay] : {Case{1, {}}, Case{2, 300us}, Case{3, 1ms}, Case{5, 2500us},
                                              Case{8, 6ms}, Case{2, 12ms}}) {
        SCOPED_TRACE(committedBeforeKill);
        // create() refuses an existing file, so each round needs the path free.
        fs::remove(path);
        {
            HostModel map;
            addTables(map);
            MapDatabase::create(path, map);
        }
        runAndKill(
            [&](int fd) {
                HostModel map;
                auto db = MapDatabase::open(path, map);
                auto objects = map.application()->ActiveDb()->MapObjects();
                for (int n = 0;; ++n) {
                    auto o = objects->AddObject(Layer);
                    auto part = o->Shapes()->Insert(0, Style)->Contour()->Insert(-1);
                    for (int i = 0; i < Vertices; ++i)
                        part->InsertVertex(-1, n, i, 0);
                    o->SemData()->SetValue("Проверка", "Вершин", Variant(double(Vertices)), 0);
                    objects->UpdateChanges();
                    // Sent once, after UpdateChanges() has returned: for 2 that is at n = 1, with
                    // two objects in the file.
                    if (n + 1 == committedBeforeKill)
                        say(fd, "enough");
                }
            },
            1, delay);
        HostModel after;
        MapDatabase::open(path, after);
        // At least, not exactly: further commits may finish before the kill.
        EXPECT_GE(after.committedIds().size(), size_t(committedBeforeKill));
        for (const auto& id : after.committedIds()) {
            const ObjectData& o = *after.findCommitted(id);
            ASSERT_EQ(o.shapes.size(), 1u) << id;
            ASSERT_EQ(o.shapes[0].parts.size(), 1u) << id;
            EXPECT_EQ(o.shapes[0].parts[0].vertices.size(), size_t(Vertices)) << id;
            EXPECT_EQ(o.semantics.at(SemKey{"Проверка", "Вершин", 0}), Variant(double(Vertices))) << id;
        }
    }
}

TEST_F(MapFile, AFailedWriteLeavesTheEditsPending)
{
    HostModel map;
    makeMap(map);
    auto db = MapDatabase::create(path, map);
    auto objects = map.application()->ActiveDb()->MapObjects();
    addPoint(*objects, 1, 1, "x");
    // Another connection holds the write lock: the commit cannot be written.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    try {
        objects->UpdateChanges();
        // ADD_FAILURE() does not leave the test, so the lock is still released below.
        ADD_FAILURE() << "committed under a foreign lock";
    } catch (const OleError& e) {
        EXPECT_THAT(e.description(), HasSubstr("Изменения не сохранены: карта «" + path + "» не записана"));
    }
    EXPECT_EQ(map.pendingIds().size(), 1u);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The same edit is written by simply calling again; nothing is redone after the failure.
    objects->UpdateChanges();
    EXPECT_TRUE(map.pendingIds().empty());
    db.reset();
    HostModel reopened;
    MapDatabase::open(path, reopened);
    EXPECT_EQ(describeCommitted(reopened), describeCommitted(map));
}

} // namespace
} // namespace korvel
