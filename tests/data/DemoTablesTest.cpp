// The demo's tables as korvel-demo-tables writes them, worked on by Korvel's
// window over varko's demo map with the demo settings file pointed at them.

#include "DemoMap.h"
#include "NumberFormat.h"
#include "ParadoxTools.h"
#include "SheetFiles.h"
#include "Table.h"
#include "UiRecorder.h"
#include "WindowTestSupport.h"

#include <QAction>
#include <QLineEdit>
#include <QPushButton>

#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <set>

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

// Single quotes make the shell take the text literally, so spaces or dollar signs in a path
// survive std::system. A quote inside the text closes the string, adds an escaped quote and opens
// it again: a'b becomes 'a'\''b'. An empty string still yields '', which counts as one argument.
std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A missing field comes back as an empty string, the same as a field holding no text, so callers
// can compare the result without checking for presence first.
std::string textOf(const ObjectData& o, const char* table, const char* field)
{
    const auto it = o.semantics.find(SemKey{table, field, 0});
    return it == o.semantics.end() ? std::string() : it->second.text();
}

// The demo settings file with "DB"/"PathName" naming `folder`, as scripts/demo writes it.
std::string DemoIniFor(const fs::path& folder)
{
    std::string ini = DemoSettingsText();
    // The line ending is part of the search text, so a longer path that merely starts with a dot
    // does not match. The replacement therefore has to put the line ending back.
    const std::string placeholder = "PathName=.\r\n";
    const size_t at = ini.find(placeholder);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // the text goes back unchanged. The check below keeps replace() from being called with npos,
    // which would throw.
    EXPECT_NE(at, std::string::npos) << "the demo settings file has no PathName=.";
    if (at != std::string::npos)
        ini.replace(at, placeholder.size(), "PathName=" + folder.string() + "\r\n");
    return ini;
}

// A copy detached from the table, so rows read before a command can still be compared after the
// command has changed the file.
struct Row {
    std::vector<std::string> fields; // every field as text
};

// Reads through a Table of its own, apart from the window's Table1. The full path goes in as the
// table name, and no index is chosen, so two reads of the same file can be compared row by row.
std::vector<Row> ReadTable(const fs::path& db)
{
    Table t("Reader");
    t.SetTableName(db.string());
    t.Open();
    std::vector<Row> rows;
    for (t.First(); !t.Eof(); t.Next()) {
        Row r;
        for (int i = 0; i < t.FieldCount(); ++i)
            r.fields.push_back(t.Fields(i).AsString());
        rows.push_back(r);
    }
    return rows;
}

// Each test gets a new fixture, with freshly written tables and a newly built map, so edits made
// by one test do not reach the next.
class DemoTables : public SheetTest {
protected:
    void SetUp() override
    {
        // The base class must be set up first, because the lines below build on its dir_.
        SheetTest::SetUp();
        tables_ = dir_ / "tables";
        const std::string command = quoted(KORVEL_DEMO_TABLES) + " " + quoted(tables_.string()) + " >/dev/null";
        // A failing generator stops here, and googletest then skips the test body instead of
        // running it on absent tables.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        windows_.writeIni(DemoIniFor(tables_));
        BuildDemoMap(host_);
        // Taken once the map is complete, so madeIds() reports what the commands add and not the
        // map's own objects.
        before_ = host_.committedIds();
    }

    // Compares the parcel's number as text and returns the first match. With no match it records a
    // failure and returns an empty identifier.
    std::string parcel(const std::string& number) const
    {
        for (const auto& id : host_.objectIds())
            if (textOf(*host_.find(id), "Участки", "Номер") == number)
                return id;
        ADD_FAILURE() << "no parcel " << number << " on the demo map";
        return {};
    }

    // Keeps the order of committedIds(). The preset test depends on that: it takes the entries
    // past an earlier count to be the new ones.
    std::vector<std::string> madeIds() const
    {
        std::vector<std::string> made;
        for (const auto& id : host_.committedIds())
            if (std::find(before_.begin(), before_.end(), id) == before_.end())
                made.push_back(id);
        return made;
    }

    // The name of the boundary-point label just inside the corner `v`.
    std::string labelAt(const Vertex& v) const
    {
        // Neighbours sharing a corner label it each; the lookup meets the
        // lowest identifier first.
        for (const auto& id : before_) {
            const ObjectData& o = *host_.find(id);
            const Bounds b = ObjectBounds(o);
            // The label's position is the centre of its bounds, and the distance must be below 6
            // map units. A centre 3 and 4 away from the corner is at distance 5 and counts; one 4
            // and 5 away is at about 6.4 and does not.
            if (host_.layers().at(o.layerId) == "Подписи точек" &&
                std::hypot((b.x1 + b.x2) / 2 - v.x, (b.y1 + b.y2) / 2 - v.y) < 6)
                return textOf(o, "Подписи", "Текст");
        }
        return {};
    }

    fs::path tables_;
    WindowsDir windows_;
    HostModel host_;
    // Serves two purposes: madeIds() subtracts it, and labelAt() searches it, so labels added
    // later by "Замена" cannot be mistaken for the map's own.
    std::vector<std::string> before_;
};

TEST_F(DemoTables, OpenAsConsistentTablesThatNameObjectsOfTheDemoMap)
{
    struct Case {
        const char* file;
        Lines fieldNames;
        // Works as a switch between the two kinds of table. The check itself reads field 3, which
        // is "number" in the three statement tables.
        const char* number28Column; // nullptr: no statement table
    };
    const std::vector<Case> cases = {
        {"koord.db", {"Id", "Value", "Free", "X", "Y"}, nullptr},
        {"servitut.db", {"id", "nomer", "name", "number"}, "number"},
        {"printnedvij.db", {"id", "nomer", "name", "number"}, "number"},
        {"postoron.db", {"id", "nomer", "name", "number"}, "number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path db = tables_ / c.file;
        // VerifyTable returns a list of complaints, so an empty list means a consistent table.
        EXPECT_EQ(VerifyTable(db.string()), Lines{});
        Table t("Check");
        t.SetTableName(db.string());
        ASSERT_NO_THROW(t.Open());
        Lines names;
        for (const auto& f : t.FieldDefs())
            names.push_back(f.name);
        EXPECT_EQ(names, c.fieldNames);
        const auto rows = ReadTable(db);
        // Without this an empty table would pass the loop below unnoticed.
        EXPECT_FALSE(rows.empty());
        for (const auto& r : rows)
            EXPECT_NE(host_.find(r.fields[0]), nullptr) << r.fields[0] << " is no object of the demo map";
        if (c.number28Column)
            EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.fields[3] == "28"; }))
                << "nothing listed for number='28'";
        else {
            bool koord = false;
            for (const auto& ix : t.IndexDefs())
                if (ix.name == "Koord")
                    koord = ix.fields.size() >= 2 && ix.fields[0] == "X" && ix.fields[1] == "Y";
            // X and Y must lead the index in that order, though more fields may follow: X, Y, Id
            // would pass and Y, X would not. A table with no index of that name fails as well.
            EXPECT_TRUE(koord) << "no index Koord on X, Y";
        }
    }
}

// Every border vertex of a parcel's outline finds the row of the boundary
// point there: the table line carries the vertex's own coordinates and the
// name of the label at that corner.
TEST_F(DemoTables, ReplaceFindsARowAtEveryOutlineVertexOfEachParcel)
{
    const char sep = RegionalDecimalSeparator();
    for (const char* number : {"28", "29", "30"}) {
        SCOPED_TRACE(std::string("parcel ") + number);
        const std::string id = parcel(number);
        host_.setSelection({id});
        // Locals are destroyed in reverse order, so the window goes away while the recorder is
        // still in place.
        UiRecorder recorder;
        ScopedUi scoped(recorder);
        TForm1 form;
        form.SetApp(host_.application());
        // The three parcels share one map, so objects made for the earlier parcels are still there
        // and must be left out of the count.
        const auto made = madeIds().size();

        form.Button2->click();

        EXPECT_TRUE(recorder.texts(UiCall::Kind::Error).isEmpty())
            << recorder.texts(UiCall::Kind::Error).join("; ").toStdString();
        const ObjectData& object = *host_.find(id);
        // Counts the vertices of all parts of the first shape, while the line by line check
        // further down covers its first part.
        size_t vertices = 0;
        for (const auto& part : object.shapes[0].parts)
            vertices += part.vertices.size();
        const Lines memo2 = MemoLines(form.Memo2);
        const Lines memo4 = MemoLines(form.Memo4);
        // One line for each vertex and a closing "Закончено". Both sizes are asserted because the
        // loop below indexes the memos by vertex.
        ASSERT_EQ(memo2.size(), vertices + 1);
        ASSERT_EQ(memo4.size(), vertices);
        EXPECT_EQ(memo2.back(), "Закончено");
        const auto& outline = object.shapes[0].parts[0].vertices;
        for (size_t k = 0; k < outline.size(); ++k) {
            const Vertex& v = outline[k];
            EXPECT_EQ(memo4[k], labelAt(v)) << "vertex " << k;
            // Lines are numbered from 1, so vertex 0 gives "1", the label's name, then x and y
            // with two decimals and the regional separator.
            EXPECT_EQ(memo2[k], std::to_string(k + 1) + " " + labelAt(v) + " " + FormatTwoDecimals(v.x, sep) + " " +
                                    FormatTwoDecimals(v.y, sep));
        }
        EXPECT_EQ(madeIds().size() - made, vertices);
    }
}

// "Координаты" finds every parcel that the table lists and writes each
// border vertex into its row; the rows already hold the last of them, so the
// table stays as it was and "Замена" reads the same names afterwards.
TEST_F(DemoTables, CoordinatesWriteTheParcelsVerticesAndLeaveReplaceReadingTheSameNames)
{
    const char sep = RegionalDecimalSeparator();
    host_.setSelection({parcel("28")});
    UiRecorder recorder;
    ScopedUi scoped(recorder);
    TForm1 form;
    form.SetApp(host_.application());
    const auto before = ReadTable(tables_ / "koord.db");

    form.Button2->click();
    const Lines firstNames = MemoLines(form.Memo4);
    // The memos keep growing from command to command, so this count marks where the lines of
    // "Координаты" begin in Memo2.
    const int replaceLines = MemoLineCount(form.Memo2);
    form.Button3->click();
    const Lines memo2 = MemoLines(form.Memo2);
    const auto after = ReadTable(tables_ / "koord.db");
    form.Button2->click();

    EXPECT_TRUE(recorder.texts(UiCall::Kind::Error).isEmpty())
        << recorder.texts(UiCall::Kind::Error).join("; ").toStdString();
    // The order of writing is left open, but repeats count: a corner shared by two parcels has to
    // be written twice.
    std::multiset<std::string> written, expectedWritten;
    for (size_t i = size_t(replaceLines); i < memo2.size(); ++i) {
        // Takes the last two words of the line, whatever stands before them: a line ending in "7
        // 12.5 40" yields "12.5 40".
        const size_t y = memo2[i].rfind(' '), x = memo2[i].rfind(' ', y - 1);
        written.insert(memo2[i].substr(x + 1));
    }
    int parcelRows = 0;
    for (const auto& r : before) {
        const ObjectData& o = *host_.find(r.fields[0]);
        // The table also may list objects of other layers, and those rows take no part in this
        // comparison.
        if (host_.layers().at(o.layerId) != "Участки")
            continue;
        ++parcelRows;
        // All vertices of a parcel go into the same row one after another, so what remains is the
        // last vertex of the last part.
        const Vertex last = o.shapes.back().parts.back().vertices.back();
        EXPECT_EQ(r.fields[3] + " " + r.fields[4], FormatGeneral(last.x, sep) + " " + FormatGeneral(last.y, sep))
            << o.id;
        for (const auto& part : o.shapes[0].parts)
            for (const auto& v : part.vertices)
                expectedWritten.insert(FormatGeneral(v.x, sep) + " " + FormatGeneral(v.y, sep));
    }
    // Guards against a layer test that lets no parcel through, which would leave the loop with
    // nothing to compare.
    EXPECT_EQ(parcelRows, 3);
    EXPECT_EQ(written, expectedWritten);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(after[i].fields, before[i].fields) << after[i].fields[0];
    Lines names = MemoLines(form.Memo4);
    ASSERT_EQ(names.size(), 2 * firstNames.size());
    EXPECT_EQ(Lines(names.begin() + firstNames.size(), names.end()), firstNames);
}

// A preset's query for number '28' over its table, from the design folder or
// from the folder of a file confirmed by "Открыть": one statement per listed
// row, naming its number, its name and the area of the object it lists.
TEST_F(DemoTables, APresetAndRunWriteAStatementForEveryListedRow)
{
    enum class Folder { Design, OpenedFile };
    struct Case {
        const char* name;
        // A pointer to member lets the cases be listed before a window exists; each case applies
        // it to its own form.
        QAction* TForm1::*preset;
        const char* table;
        Folder folder;
        std::function<std::string(const Row&, const std::string& area)> wording;
    };
    const std::vector<Case> cases = {
        {"Обременение from the design folder", &TForm1::N5, "servitut.db", Folder::Design,
         [](const Row& r, const std::string& area) {
             return "зем. участок " + r.fields[1] + " площадью " + area + " обременен правами для обслуживания " +
                    r.fields[2];
         }},
        {"Недвижимость from the design folder", &TForm1::N6, "printnedvij.db", Folder::Design,
         [](const Row& r, const std::string& area) { return r.fields[1] + " " + r.fields[2] + "         " + area; }},
        {"Посторонние from the design folder", &TForm1::N7, "postoron.db", Folder::Design,
         [](const Row& r, const std::string& area) {
             return "зем. участок " + r.fields[1] + " площадью " + area +
                    " обременен правами постороннего землепользователя для обслуживания " + r.fields[2];
         }},
        {"Недвижимость after Открыть on the coordinate table", &TForm1::N6, "printnedvij.db", Folder::OpenedFile,
         [](const Row& r, const std::string& area) { return r.fields[1] + " " + r.fields[2] + "         " + area; }},
    };
    const char sep = RegionalDecimalSeparator();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CurrentDir home; // "Открыть" moves it
        // Each case expects exactly one workbook in the folder, so the one from the case before
        // has to go.
        fs::remove_all(dir_ / "out");
        UiRecorder recorder;
        ScopedUi scoped(recorder);
        TForm1 form;
        form.SetApp(host_.application());
        if (c.folder == Folder::Design)
            form.Query1.SetDatabaseName(tables_.string());
        else {
            // The answer must be queued before the dialog opens. The chosen file is the coordinate
            // table, yet the run reads the preset's table, so the choice matters for its folder
            // alone.
            recorder.openFileAnswers.push_back(QString::fromStdString((tables_ / "koord.db").string()));
            form.N2->trigger();
        }
        (form.*c.preset)->trigger();
        // The preset leaves a template ending in "number=", and the test completes it as a user
        // would: where number='28'.
        const std::string query = MemoLine(form.Memo3, 0) + "'28'";
        form.Memo3->clear();
        AppendLine(form.Memo3, query);
        const auto made = madeIds().size();

        form.N3->trigger();

        EXPECT_TRUE(recorder.texts(UiCall::Kind::Error).isEmpty())
            << recorder.texts(UiCall::Kind::Error).join("; ").toStdString();
        ReadCells expected;
        // Grows on matching rows alone, so the expected cells have no gaps. If the table held
        // numbers 28, 29 and 28, its third row would land in sheet row 2.
        int32_t sheetRow = 0;
        for (const auto& r : ReadTable(tables_ / c.table)) {
            if (r.fields[3] != "28")
                continue;
            const ObjectData& listed = *host_.find(r.fields[0]);
            // The expected area is that of the last part of the last shape, not a sum over the
            // object.
            const double area = PartArea(listed.shapes.back().parts.back());
            expected[{++sheetRow, 1}] = ReadCell{'s', c.wording(r, FormatTwoDecimals(area, sep, 20))};
        }
        // A table without a row for '28' would otherwise make an empty expectation look like
        // success.
        ASSERT_GT(sheetRow, 0);
        const auto books = filesIn(dir_ / "out");
        ASSERT_EQ(books.size(), 1u);
        EXPECT_EQ(readXlsx(dir_ / "out" / books[0]), expected);
        // A copy and a number label per row, on the preset's layer.
        const auto newIds = madeIds();
        // Three listed rows, for instance, must add six objects. The size is asserted because the
        // loop below starts at the earlier count.
        ASSERT_EQ(newIds.size() - made, size_t(2 * sheetRow));
        for (size_t i = made; i < newIds.size(); ++i)
            EXPECT_EQ(host_.findCommitted(newIds[i])->layerId, form.Edit1->text().toStdString());
    }
}

} // namespace
} // namespace korvel::test
