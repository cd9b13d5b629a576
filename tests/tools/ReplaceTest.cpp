// "Замена": one committed point per vertex, valued from the coordinate table's
// row found through "Koord" by the vertex's x and y.

#include "CoordinateTables.h"
#include "WindowTestSupport.h"

#include "UiRecorder.h"

#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <set>

namespace korvel::test {
namespace {

using Lines = std::vector<std::string>;

// The layer and style written here must replace whatever is typed in Edit1 and Edit2, and the
// table and field names come back as literals in committedPoints and in the expected host calls.
// Change them together.
std::string replaceIni(const CoordinateFolder& folder, const std::string& tableName = "koord.db")
{
    return folder.dbSection(tableName) +
           "[PointName]\nLayer=0001000A0001\nStyle=0001000A0002\n"
           "[InTableField]\nTable=Points\nField=Value\nX=CoordX\nY=CoordY\n";
}

// The value stays a Variant, not a string, so a row can state Variant(17.5) for a numeric field
// and Variant("0017") for digits kept as text.
struct MadePoint {
    Variant value;
    double x, y;
    // The coordinates are compared exactly, without tolerance. A vertex at 2.0 / 3 must arrive
    // unrounded in the point although Memo2 shows it as 0.67.
    bool operator==(const MadePoint&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it has
// to stay in the namespace of MadePoint.
void PrintTo(const MadePoint& p, std::ostream* os)
{
    *os << "{" << p.value.debugString() << ", " << p.x << ", " << p.y << "}";
}

enum class Cursor { Default, HourGlass };

// Reduces the widget's cursor to the two states the tests tell apart. Any third shape is recorded
// as a failure, but the call still returns Default and the test goes on.
Cursor cursorOf(const QWidget& w)
{
    if (w.cursor().shape() == Qt::WaitCursor)
        return Cursor::HourGlass;
    EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);
    return Cursor::Default;
}

// Puts `text` into field `position` of the row with identifier `id`.
void OverwriteField(const std::string& dbPath, const std::string& id, int position,
                    const std::string& text)
{
    // CoordinateRow takes x and y as numbers, so text such as "1x" can only get into a coordinate
    // field by being written afterwards, through a table of its own that is closed again before
    // the form opens the file.
    Table t("Fixture");
    t.SetTableName(dbPath);
    t.Open();
    for (t.First(); !t.Eof(); t.Next())
        if (t.Fields(0).AsString() == id) {
            // The record has to be in edit state before the field is set, and Post writes the
            // change. The loop does not stop here, so a repeated identifier would be changed in
            // each of its rows.
            t.Edit();
            t.Fields(position).SetAsString(text);
            t.Post();
        }
    t.Close();
}

// Rows are written with designated initializers, which must follow the declaration order of these
// fields. A new field needs a default so that the existing rows can leave it out.
struct ReplaceRow {
    const char* name;
    std::vector<CoordinateRow> table = {};
    std::vector<ObjectData> selected = {}; // the first is the one processed
    // expected
    std::vector<MadePoint> points = {}; // committed, in the order made
    // One line per vertex with its number in the part, the value and the found row's own x and y
    // to two decimals. "Закончено" follows only when a run ends normally.
    Lines memo2 = {};
    Lines memo4 = {};
    // Each shape gives one line, and each contour part adds four lines plus one per vertex. The
    // square gives 1 + 4 + 4 = 9, and parts of two and one vertices give 1 + 6 + 5 = 12.
    int memo1Lines = 0;
    // HourGlass is expected where a run breaks off after the cursor was changed, Default where it
    // ends normally or fails before that.
    Cursor cursor = Cursor::Default; // after the command
    const char* lastRowId = nullptr; // where the table stands at the end; nullptr: not checked
    const char* error = nullptr;     // part of the error box text
    // setup
    CoordinateTableOptions options = {};
    bool commaLocale = false;
    // The clicks go to the same form, so the lines in the memos and the committed points add up
    // over them.
    int clicks = 1;
    // The number in the failure picks the call that fails: 2 with UpdateChanges lets the first
    // commit through and stops the second.
    std::optional<InjectedFailure> failure = std::nullopt;
    // Runs once the table file exists and before the form is made, so the form meets the altered
    // content.
    std::function<void(const std::string& dbPath)> tamper = nullptr;
    bool tableWithoutKoord = false; // a statement table stands in the coordinate table's place
    // A coordinate table is created only for the default name. Another name leaves the ini
    // pointing at a file that was not made.
    const char* tableName = "koord.db";
};

// The fractions .5, .25 and .75 are exact in binary, so the same number can be expected in the
// table, the vertex and the committed point.
const auto kSquare = Part({{6543210.5, 1234567.25, 0},
                           {6543310.5, 1234567.25, 0},
                           {6543310.5, 1234667.75, 0},
                           {6543210.5, 1234667.75, 0}});

// Identifiers and values differ on purpose of the check: a point or a Memo4 line showing "P1"
// instead of "17" would mean that the wrong field was read.
const std::vector<CoordinateRow> kSquareRows = {
    {"P1", "17", "", 6543210.5, 1234567.25},
    {"P2", "18", "", 6543310.5, 1234567.25},
    {"P3", "19", "", 6543310.5, 1234667.75},
    {"P4", "20", "", 6543210.5, 1234667.75},
};

const std::vector<MadePoint> kSquarePoints = {
    {Variant("17"), 6543210.5, 1234567.25},
    {Variant("18"), 6543310.5, 1234567.25},
    {Variant("19"), 6543310.5, 1234667.75},
    {Variant("20"), 6543210.5, 1234667.75},
};

std::vector<ReplaceRow> replaceRows()
{
    // In the row where a vertex has no match, the table opens on A (50, 50). Vertex (9, 9) finds
    // nothing and takes A's value, (10, 10) moves to B, and (7, 7) finds nothing and stays on B.
    // The points still lie at the vertices, while Memo2 prints the coordinates of the row used.
    return {
        {.name = "four vertices, each with its row",
         .table = kSquareRows,
         .selected = {Object({Shape({kSquare})})},
         .points = kSquarePoints,
         .memo2 = {"1 17 6543210.50 1234567.25", "2 18 6543310.50 1234567.25",
                   "3 19 6543310.50 1234667.75", "4 20 6543210.50 1234667.75", "Закончено"},
         .memo4 = {"17", "18", "19", "20"},
         .memo1Lines = 9,
         .lastRowId = "P4"},
        {.name = "coordinates held as text, comma as separator",
         .table = kSquareRows,
         .selected = {Object({Shape({kSquare})})},
         .points = kSquarePoints,
         .memo2 = {"1 17 6543210,50 1234567,25", "2 18 6543310,50 1234567,25",
                   "3 19 6543310,50 1234667,75", "4 20 6543210,50 1234667,75", "Закончено"},
         .memo4 = {"17", "18", "19", "20"},
         .memo1Lines = 9,
         .lastRowId = "P4",
         .options = {.coordinatesAsText = true},
         .commaLocale = true},
        {.name = "coordinates held as text, period as separator",
         .table = {{"A", "a", "", 0.1, 1e-5}, {"B", "b", "", 2.0 / 3, 12.345678}},
         .selected = {Object({Shape({Part({{2.0 / 3, 12.345678, 0}, {0.1, 1e-5, 0}})})})},
         .points = {{Variant("b"), 2.0 / 3, 12.345678}, {Variant("a"), 0.1, 1e-5}},
         .memo2 = {"1 b 0.67 12.35", "2 a 0.10 0.00", "Закончено"},
         .memo4 = {"b", "a"},
         .memo1Lines = 7,
         .lastRowId = "A",
         .options = {.coordinatesAsText = true}},
        {.name = "no row for a vertex: the row the table stood on serves",
         .table = {{"A", "a", "", 50, 50}, {"B", "b", "", 10, 10}},
         .selected = {Object({Shape({Part({{9, 9, 0}, {10, 10, 0}, {7, 7, 0}})})})},
         .points = {{Variant("a"), 9, 9}, {Variant("b"), 10, 10}, {Variant("b"), 7, 7}},
         .memo2 = {"1 a 50.00 50.00", "2 b 10.00 10.00", "3 b 10.00 10.00", "Закончено"},
         .memo4 = {"a", "b", "b"},
         .memo1Lines = 8,
         .lastRowId = "B"},
        {.name = "a tiny difference does not match",
         .table = {{"A", "first", "", 1, 1}, {"B", "near", "", 100.000001, 200}},
         .selected = {Object({Shape({Part({{100, 200, 0}})})})},
         .points = {{Variant("first"), 100, 200}},
         .memo2 = {"1 first 1.00 1.00", "Закончено"},
         .memo4 = {"first"},
         .memo1Lines = 6,
         .lastRowId = "A"},
        {.name = "a number value is stored as a number",
         .table = {{"A", "17.5", "", 1, 2}},
         .selected = {Object({Shape({Part({{1, 2, 0}})})})},
         .points = {{Variant(17.5), 1, 2}},
         .memo2 = {"1 17.5 1.00 2.00", "Закончено"},
         .memo4 = {"17.5"},
         .memo1Lines = 6,
         .options = {.valueIsNumber = true}},
        {.name = "digits in a text field stay text",
         .table = {{"A", "0017", "", 1, 2}},
         .selected = {Object({Shape({Part({{1, 2, 0}})})})},
         .points = {{Variant("0017"), 1, 2}},
         .memo2 = {"1 0017 1.00 2.00", "Закончено"},
         .memo4 = {"0017"},
         .memo1Lines = 6},
        {.name = "an empty value: empty Memo4 line, two spaces in the table line",
         .table = {{"A", "", "", 1, 2}},
         .selected = {Object({Shape({Part({{1, 2, 0}})})})},
         .points = {{Variant(""), 1, 2}},
         .memo2 = {"1  1.00 2.00", "Закончено"},
         .memo4 = {""},
         .memo1Lines = 6},
        {.name = "two contour parts number their lines from 1 each",
         .table = {{"A", "a", "", 1, 1}, {"B", "b", "", 2, 2}, {"C", "c", "", 3, 3}},
         .selected = {Object({Shape({Part({{1, 1, 0}, {2, 2, 0}}), Part({{3, 3, 0}}, false)})})},
         .points = {{Variant("a"), 1, 1}, {Variant("b"), 2, 2}, {Variant("c"), 3, 3}},
         .memo2 = {"1 a 1.00 1.00", "2 b 2.00 2.00", "1 c 3.00 3.00", "Закончено"},
         .memo4 = {"a", "b", "c"},
         .memo1Lines = 12},
        {.name = "a repeated vertex gets a point each time",
         .table = {{"A", "a", "", 1, 1}},
         .selected = {Object({Shape({Part({{1, 1, 0}, {1, 1, 0}})})})},
         .points = {{Variant("a"), 1, 1}, {Variant("a"), 1, 1}},
         .memo2 = {"1 a 1.00 1.00", "2 a 1.00 1.00", "Закончено"},
         .memo4 = {"a", "a"},
         .memo1Lines = 7},
        {.name = "a shape without contour gives only its style line",
         .table = {{"A", "a", "", 1, 1}},
         .selected = {Object({ShapeWithoutContour(), Shape({Part({{1, 1, 0}})})})},
         .points = {{Variant("a"), 1, 1}},
         .memo2 = {"1 a 1.00 1.00", "Закончено"},
         .memo4 = {"a"},
         .memo1Lines = 7},
        {.name = "an object without shapes: no points, no report, still finished",
         .table = {{"A", "a", "", 1, 1}},
         .selected = {Object({})},
         .memo2 = {"Закончено"}},
        {.name = "several selected: only the first",
         .table = {{"A", "a", "", 1, 1}, {"B", "b", "", 2, 2}},
         .selected = {Object({Shape({Part({{2, 2, 0}})})}), Object({Shape({Part({{1, 1, 0}})})})},
         .points = {{Variant("b"), 2, 2}},
         .memo2 = {"1 b 2.00 2.00", "Закончено"},
         .memo4 = {"b"},
         .memo1Lines = 6},
        {.name = "a second click makes a second set",
         .table = {{"A", "a", "", 1, 1}},
         .selected = {Object({Shape({Part({{1, 1, 0}})})})},
         .points = {{Variant("a"), 1, 1}, {Variant("a"), 1, 1}},
         .memo2 = {"1 a 1.00 1.00", "Закончено", "1 a 1.00 1.00", "Закончено"},
         .memo4 = {"a", "a"},
         .memo1Lines = 12,
         .clicks = 2},
        {.name = "no table file: ends before the cursor changes",
         .table = {},
         .selected = {Object({Shape({Part({{1, 1, 0}})})})},
         .error = "Table does not exist",
         .tableName = "missing.db"},
        {.name = "no index Koord: ends at the first vertex after its report line",
         .table = {},
         .selected = {Object({Shape({Part({{1, 1, 0}, {2, 2, 0}})})})},
         .memo1Lines = 6,
         .cursor = Cursor::HourGlass,
         .error = "Koord",
         .tableWithoutKoord = true},
        {.name = "x of the row in use not a number: no point for that vertex",
         .table = {{"A", "a", "", 1, 1}, {"B", "b", "", 2, 2}},
         .selected = {Object({Shape({Part({{5, 5, 0}, {2, 2, 0}})})})},
         .memo1Lines = 6,
         .cursor = Cursor::HourGlass,
         .lastRowId = "A",
         .error = "'1x' is not a valid floating point value",
         .options = {.coordinatesAsText = true},
         .tamper = [](const std::string& db) { OverwriteField(db, "A", 3, "1x"); }},
        {.name = "a host failure at the second commit keeps the first point",
         .table = {{"A", "a", "", 1, 1}, {"B", "b", "", 2, 2}, {"C", "c", "", 3, 3}},
         .selected = {Object({Shape({Part({{1, 1, 0}, {2, 2, 0}, {3, 3, 0}})})})},
         .points = {{Variant("a"), 1, 1}},
         .memo2 = {"1 a 1.00 1.00", "2 b 2.00 2.00"},
         .memo4 = {"a", "b"},
         .memo1Lines = 7,
         .cursor = Cursor::HourGlass,
         .error = "Диск полон",
         .failure = InjectedFailure{"IVarkoMapObjects.UpdateChanges", "", 2, "Диск полон"}},
    };
}

// The points committed since `before`, each checked to be a one-vertex point
// on the point layer with its coordinates in the semantic table.
std::vector<MadePoint> committedPoints(const HostModel& host, const std::set<std::string>& before)
{
    // The result keeps the order of committedIds, and the tests compare it as a sequence, so
    // points made in another order than the vertices fail.
    std::vector<MadePoint> points;
    for (const auto& id : host.committedIds()) {
        // The selected source objects are committed too, and they are no points.
        if (before.count(id))
            continue;
        SCOPED_TRACE(id);
        const ObjectData* o = host.findCommitted(id);
        if (const auto v = CheckedPoint(*o)) {
            // The three entries are the value, CoordX and CoordY. A further write into the
            // semantic table would raise the count.
            EXPECT_EQ(o->semantics.size(), 3u);
            points.push_back({o->semantics.at({"Points", "Value", 0}), v->x, v->y});
        }
    }
    return points;
}

// Each row gets its own folder, ini, host and form, so no table position, memo text or cursor
// carries over from one row to the next.
TEST(Replace, PlacesOnePointPerVertexValuedFromItsRow)
{
    for (const auto& row : replaceRows()) {
        SCOPED_TRACE(row.name);
        // Set before the table is written and the form is made, so that coordinates held as text
        // are both stored and read with the row's separator.
        const DecimalLocale locale(KORVEL_TEST_LOCALES, row.commaLocale);
        CoordinateFolder folder;
        // Three outcomes: a table that lacks the Koord index, the normal coordinate table, or no
        // file at all when the row names another table.
        if (row.tableWithoutKoord)
            CreateStatementTable(folder.table(), {{"A", "1", "a", "28"}});
        else if (std::string(row.tableName) == "koord.db")
            CreateCoordinateTable(folder.table(), row.table, row.options);
        if (row.tamper)
            row.tamper(folder.table());
        WindowsDir windows;
        windows.writeIni(replaceIni(folder, row.tableName));

        HostModel host;
        AddTestLayersAndStyles(host);
        AddSelected(host, row.selected);
        if (row.failure)
            host.injectFailure(*row.failure);
        // Taken after the selected objects are in the host, so that committedPoints leaves them
        // out and returns only what the clicks made.
        const auto before = host.committedIds();

        UiRecorder recorder;
        // Installed before the form exists and destroyed after it, since locals go in reverse
        // order. An error box of the run therefore reaches the recorder.
        ScopedUi scoped(recorder);
        TForm1 form;
        form.SetApp(host.application());
        std::vector<Cursor> cursorAtCommits;
        // The cursor is back to normal by the time a successful click returns, so the hour-glass
        // can only be seen from inside the run, at each commit.
        host.addCommitListener([&](const std::vector<std::string>&) {
            cursorAtCommits.push_back(cursorOf(form));
        });
        form.Edit1->setText("typed layer");
        form.Edit2->setText("typed style");

        for (int i = 0; i < row.clicks; ++i)
            form.Button2->click();

        // For the failure at the second commit this is one point out of three vertices: what was
        // committed before stays, and the third vertex is not reached.
        EXPECT_EQ(committedPoints(host, {before.begin(), before.end()}), row.points);
        // The expected vector has one entry per point, so this also checks that each point has its
        // own commit and that a failed commit does not reach the listener.
        EXPECT_EQ(cursorAtCommits, std::vector<Cursor>(row.points.size(), Cursor::HourGlass));
        EXPECT_TRUE(host.pendingIds().size() <= 1u); // at most the point of a failing vertex
        // The lines for a vertex are written before its commit. When the second commit fails,
        // Memo2 and Memo4 hold two lines though only one point exists.
        EXPECT_EQ(MemoLines(form.Memo2), row.memo2);
        EXPECT_EQ(MemoLines(form.Memo4), row.memo4);
        EXPECT_EQ(MemoLineCount(form.Memo1), row.memo1Lines);
        EXPECT_EQ(cursorOf(form), row.cursor);
        // Checked for failing rows as well, even the one without a table file: the ini's layer and
        // style are shown before the table is opened.
        EXPECT_EQ(form.Edit1->text().toStdString(), kPointLayer);
        EXPECT_EQ(form.Edit2->text().toStdString(), kPointStyle);
        if (row.lastRowId) {
            // The field can only be read from an open table, so this check is fatal. It ends the
            // whole test, and the rows after it do not run.
            ASSERT_TRUE(form.Table1.Active());
            EXPECT_EQ(form.Table1.Fields(0).AsString(), row.lastRowId);
        }
        ExpectErrorBox(recorder, row.error);
    }
}

// The hour-glass stays after a failed run until a later run ends normally.
TEST(Replace, AFailedRunKeepsTheHourGlassUntilARunEnds)
{
    CoordinateFolder folder;
    CreateCoordinateTable(folder.table(), {{"A", "a", "", 1, 1}});
    WindowsDir windows;
    windows.writeIni(replaceIni(folder));
    HostModel host;
    AddTestLayersAndStyles(host);
    host.setSelection({host.add(Object({Shape({Part({{1, 1, 0}})})}))});
    // Only the first AddObject call fails, so the second click goes through without the failure
    // having to be taken back.
    host.injectFailure({"IVarkoMapObjects.AddObject", "", 1, "Слой закрыт"});
    UiRecorder recorder;
    ScopedUi scoped(recorder);
    TForm1 form;
    form.SetApp(host.application());

    form.Button2->click();
    EXPECT_EQ(cursorOf(form), Cursor::HourGlass);
    EXPECT_EQ(recorder.texts(UiCall::Kind::Error).size(), 1);
    form.Button2->click();
    EXPECT_EQ(cursorOf(form), Cursor::Default);
    // The first line comes from the failed run, which wrote it before AddObject and never got to
    // "Закончено". The second run starts again at vertex 1.
    EXPECT_EQ(MemoLines(form.Memo2), (Lines{"1 a 1.00 1.00", "1 a 1.00 1.00", "Закончено"}));
}

// Koord stays the active index: a table opened anew is visited in its order.
TEST(Replace, LeavesKoordAsTheTablesOrder)
{
    CoordinateFolder folder;
    // The rows are stored in descending order of coordinates, so file order gives A, B and Koord
    // order gives B, A. Equal or ascending coordinates would prove nothing.
    CreateCoordinateTable(folder.table(), {{"A", "a", "", 9, 9}, {"B", "b", "", 1, 1}});
    WindowsDir windows;
    windows.writeIni(replaceIni(folder));
    HostModel host;
    AddTestLayersAndStyles(host);
    host.setSelection({host.add(Object({Shape({Part({{9, 9, 0}})})}))});
    TForm1 form;
    form.SetApp(host.application());
    form.Button2->click();
    EXPECT_EQ(form.Table1.IndexName(), "Koord");
    // Closing and opening again drops the position but has to keep the index name, and the walk
    // below then shows that the index is really in use.
    form.Table1.Close();
    form.Table1.Open();
    std::vector<std::string> order;
    for (form.Table1.First(); !form.Table1.Eof(); form.Table1.Next())
        order.push_back(form.Table1.Fields(0).AsString());
    EXPECT_EQ(order, (Lines{"B", "A"}));
}

TEST(Replace, CallsTheHostAndReadsTheTableInItsOrder)
{
    CoordinateFolder folder;
    CreateCoordinateTable(folder.table(), {{"A", "17", "", 1.5, 2.5}});
    WindowsDir windows;
    windows.writeIni(replaceIni(folder));
    HostModel host;
    AddTestLayersAndStyles(host);
    host.setSelection({host.add(Object({Shape({Part({{1.5, 2.5, 0}})})}))});
    TForm1 form;
    form.SetApp(host.application());
    // Started after the form is attached, so the log holds only the calls caused by the click.
    host.startRecording();
    form.Button2->click();
    // The text value is logged in quotes and the coordinates without, which pins the type of each
    // write. All three writes come before the single UpdateChanges, so the point is committed
    // complete.
    const Lines expected = Join({
        WayToSelectedObjectCalls("000000000001"),
        WalkCalls(1),
        NewPointCalls("0001000A0001", "0001000A0002", "1.5, 2.5"),
        {"IVarkoMapObject.SemData()",
         "IVarkoSemData.SetValue('Points', 'Value', '17', 0)",
         "IVarkoMapObject.SemData()",
         "IVarkoSemData.SetValue('Points', 'CoordX', 1.5, 0)",
         "IVarkoMapObject.SemData()",
         "IVarkoSemData.SetValue('Points', 'CoordY', 2.5, 0)",
         "IVarkoMapObjects.UpdateChanges()"},
    });
    // The whole log is compared, so one extra or repeated host call fails the test even if the
    // resulting point is the same.
    EXPECT_EQ(host.logLines(), expected);
}

} // namespace
} // namespace korvel::test
