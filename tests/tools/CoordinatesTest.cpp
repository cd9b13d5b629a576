// "Координаты": the vertices of each listed object's shapes in the style
// "DB"/"StyleName" written into its row of the coordinate table.

#include "CoordinateTables.h"
#include "WindowTestSupport.h"

#include "UiRecorder.h"

#include <QPushButton>

#include <algorithm>

namespace korvel::test {
namespace {

using Lines = std::vector<std::string>;

inline constexpr const char* kBlankStyle = "0001000C0001"; // a style named " "

// Sets the id by hand, because field 0 of a table row must name exactly this object.
ObjectData WithId(const char* id, ObjectData object)
{
    object.id = id;
    return object;
}

// One open part with a single vertex, so a matching object gives exactly one line in Memo2 and one
// pair of coordinates. The default style is the one that the default StyleName of the table rows
// selects.
ObjectData PointAt(const char* id, double x, double y, const char* style = kParcelStyle)
{
    return WithId(id, Object({Shape({Part({{x, y, 0}}, false)}, style)}));
}

// The rows use designated initializers, which must follow the order of declaration here, so moving
// a member breaks the rows that name it. Whatever a row leaves out keeps its default: one click on
// an open table, point as separator, no error expected.
struct CoordinatesRow {
    const char* name;
    std::vector<CoordinateRow> table = {}; // field 0 names the objects below
    std::vector<ObjectData> objects = {};
    // expected
    Lines memo2 = {};
    // Always listed by primary key, even when the scan ran in another order. Rows the command did
    // not reach or match are listed too, with their old coordinates.
    std::vector<StoredRow> stored = {}; // the table afterwards, in the order of its key
    // Counts lookups over all clicks, so two rows clicked twice give 4. A lookup that fails counts
    // as well: with kB unknown the run stops at the second row, which gives 2, and kC is never
    // asked for.
    int objectsLookedUp = 0;       // GetObject calls: one per row visited
    const char* error = nullptr;   // part of the error box text
    // setup
    const char* styleName = "Граница участка"; // nullptr: key missing
    // With text fields the stored value is the formatted string itself. This is where rounding
    // shows: 1234567.123456789 has 16 significant digits and is expected as 1234567.12345679,
    // which has 15.
    CoordinateTableOptions options = {};
    // Affects both the lines in Memo2 and the stored values as they are read back, so a row that
    // sets it expects 6543210,5 in both places.
    bool commaLocale = false;
    int clicks = 1;
    // When false, the click meets a closed table. The error is expected before any object is
    // looked up, and the table must still be closed afterwards.
    bool tableOpen = true;
    // In the row that sets this, the objects hold the coordinates already in the table, so writing
    // moves nothing. The row at (1, 1) is visited before the one at (9, 9), which numbers kB as 1
    // and kA as 2, the reverse of the key order.
    bool koordOrder = false; // the index "Koord" active, as "Замена" leaves it
};

// The three ids ascend, so the order kA, kB, kC is also the order of the primary key in which
// stored rows are listed. The lookup count in the test knows only these three, so an object with
// another id would not be counted.
constexpr const char* kA = "0000000000A1";
constexpr const char* kB = "0000000000B2";
constexpr const char* kC = "0000000000C3";

// Each expected line in Memo2 holds the number of the table row, its value, x and y. The number
// counts visited rows and not written lines: when the second of three rows has no matching shape,
// the lines are numbered 1 and 3. A row with several vertices repeats its number on each line.
std::vector<CoordinatesRow> coordinatesRows()
{
    // Each vertex overwrites the row's coordinates, so the last one stays: this square logs four
    // lines and leaves 10 and 40 in the table.
    const auto square = Part({{10, 20, 0}, {30, 20, 0}, {30, 40, 0}, {10, 40, 0}});
    return {
        {.name = "an empty table: nothing read from the host, nothing logged",
         .table = {},
         .objects = {PointAt(kA, 1, 2)}},
        {.name = "a point per row: each row gets its point",
         .table = {{kA, "a", "", 0, 0}, {kB, "b", "", 0, 0}},
         .objects = {PointAt(kA, 6543210.5, 1234567.25), PointAt(kB, 7.5, -8)},
         .memo2 = {"1 a 6543210.5 1234567.25", "2 b 7.5 -8"},
         .stored = {{kA, "a", "6543210.5", "1234567.25"}, {kB, "b", "7.5", "-8"}},
         .objectsLookedUp = 2},
        {.name = "a row without a matching shape is left alone, its number still counts",
         .table = {{kA, "a", "", 1, 1}, {kB, "b", "", 2, 2}, {kC, "c", "", 3, 3}},
         .objects = {PointAt(kA, 11, 12), PointAt(kB, 21, 22, kPointStyle), PointAt(kC, 31, 32)},
         .memo2 = {"1 a 11 12", "3 c 31 32"},
         .stored = {{kA, "a", "11", "12"}, {kB, "b", "2", "2"}, {kC, "c", "31", "32"}},
         .objectsLookedUp = 3},
        {.name = "a polygon: one line per vertex, the row keeps the fourth",
         .table = {{kA, "17", "", 0, 0}},
         .objects = {WithId(kA, Object({Shape({square})}))},
         .memo2 = {"1 17 10 20", "1 17 30 20", "1 17 30 40", "1 17 10 40"},
         .stored = {{kA, "17", "10", "40"}},
         .objectsLookedUp = 1},
        {.name = "the last vertex of the last part of the last matching shape stays",
         .table = {{kA, "a", "", 0, 0}},
         .objects = {WithId(kA, Object({Shape({Part({{1, 1, 0}}), Part({{2, 2, 0}, {3, 3, 0}})}),
                                        Shape({Part({{4, 4, 0}}), Part({{5, 5, 0}})}),
                                        Shape({Part({{9, 9, 0}})}, kPointStyle)}))},
         .memo2 = {"1 a 1 1", "1 a 2 2", "1 a 3 3", "1 a 4 4", "1 a 5 5"},
         .stored = {{kA, "a", "5", "5"}},
         .objectsLookedUp = 1},
        {.name = "a part without vertices writes nothing",
         .table = {{kA, "a", "", 0, 0}},
         .objects = {WithId(kA, Object({Shape({Part({{6, 7, 0}}), Part({})})}))},
         .memo2 = {"1 a 6 7"},
         .stored = {{kA, "a", "6", "7"}},
         .objectsLookedUp = 1},
        {.name = "HasContour is not consulted: the host's refusal of a contour ends the run",
         .table = {{kA, "a", "", 0, 0}, {kB, "b", "", 0, 0}},
         .objects = {PointAt(kA, 6, 7), WithId(kB, Object({ShapeWithoutContour()}))},
         .memo2 = {"1 a 6 7"},
         .stored = {{kA, "a", "6", "7"}, {kB, "b", "0", "0"}},
         .objectsLookedUp = 2,
         .error = "нет контура"},
        {.name = "style names compare in their letter case",
         .table = {{kA, "a", "", 1, 1}},
         .objects = {PointAt(kA, 5, 6)},
         .stored = {{kA, "a", "1", "1"}},
         .objectsLookedUp = 1,
         .styleName = "граница участка"},
        {.name = "without StyleName only a style named by one space matches",
         .table = {{kA, "a", "", 1, 1}, {kB, "b", "", 2, 2}},
         .objects = {PointAt(kA, 5, 6), PointAt(kB, 7, 8, kBlankStyle)},
         .memo2 = {"2 b 7 8"},
         .stored = {{kA, "a", "1", "1"}, {kB, "b", "7", "8"}},
         .objectsLookedUp = 2,
         .styleName = nullptr},
        {.name = "comma as separator, number fields",
         .table = {{kA, "a", "", 0, 0}},
         .objects = {PointAt(kA, 6543210.5, 1234567.25)},
         .memo2 = {"1 a 6543210,5 1234567,25"},
         .stored = {{kA, "a", "6543210,5", "1234567,25"}},
         .objectsLookedUp = 1,
         .commaLocale = true},
        {.name = "comma as separator, text fields",
         .table = {{kA, "a", "", 0, 0}},
         .objects = {PointAt(kA, 6543210.5, 0.00005)},
         .memo2 = {"1 a 6543210,5 5E-5"},
         .stored = {{kA, "a", "6543210,5", "5E-5"}},
         .objectsLookedUp = 1,
         .options = {.coordinatesAsText = true},
         .commaLocale = true},
        {.name = "more than 15 significant digits are written rounded to 15",
         .table = {{kA, "a", "", 0, 0}},
         .objects = {PointAt(kA, 2.0 / 3, 1234567.123456789)},
         .memo2 = {"1 a 0.666666666666667 1234567.12345679"},
         .stored = {{kA, "a", "0.666666666666667", "1234567.12345679"}},
         .objectsLookedUp = 1,
         .options = {.coordinatesAsText = true}},
        {.name = "a second run writes the same values and logs them again",
         .table = {{kA, "a", "", 0, 0}, {kB, "b", "", 0, 0}},
         .objects = {PointAt(kA, 1, 2), PointAt(kB, 3, 4)},
         .memo2 = {"1 a 1 2", "2 b 3 4", "1 a 1 2", "2 b 3 4"},
         .stored = {{kA, "a", "1", "2"}, {kB, "b", "3", "4"}},
         .objectsLookedUp = 4,
         .clicks = 2},
        {.name = "rows in the order of Koord once it is active",
         .table = {{kA, "a", "", 9, 9}, {kB, "b", "", 1, 1}},
         .objects = {PointAt(kA, 9, 9), PointAt(kB, 1, 1)},
         .memo2 = {"1 b 1 1", "2 a 9 9"},
         .stored = {{kA, "a", "9", "9"}, {kB, "b", "1", "1"}},
         .objectsLookedUp = 2,
         .koordOrder = true},
        {.name = "the table not open: the data layer's error, nothing changed",
         .table = {{kA, "a", "", 1, 1}},
         .objects = {PointAt(kA, 5, 6)},
         .stored = {{kA, "a", "1", "1"}},
         .error = "Table1: Cannot perform this operation on a closed dataset",
         .tableOpen = false},
        {.name = "an unknown identifier ends the run at its row; earlier rows stay written",
         .table = {{kA, "a", "", 1, 1}, {kB, "b", "", 2, 2}, {kC, "c", "", 3, 3}},
         .objects = {PointAt(kA, 5, 6), PointAt(kC, 7, 8)},
         .memo2 = {"1 a 5 6"},
         .stored = {{kA, "a", "5", "6"}, {kB, "b", "2", "2"}, {kC, "c", "3", "3"}},
         .objectsLookedUp = 2,
         .error = "0000000000B2"},
    };
}

std::string coordinatesIni(const CoordinateFolder& folder, const char* styleName)
{
    // The section text ends with a line break and no other section follows, so a line appended
    // here still belongs to [DB].
    std::string ini = folder.dbSection();
    // A null name leaves the key out altogether, which is not the same as writing it with an empty
    // value. The table row that uses this expects only the style named by one space to match.
    if (styleName)
        ini += std::string("StyleName=") + styleName + "\n";
    return ini;
}

TEST(Coordinates, WritesTheVerticesOfMatchingShapesIntoEachRow)
{
    for (const auto& row : coordinatesRows()) {
        SCOPED_TRACE(row.name);
        // Has to outlive the whole pass: the command formats numbers under this locale, and the
        // rows read back at the end become text under it too.
        const DecimalLocale locale(KORVEL_TEST_LOCALES, row.commaLocale);
        CoordinateFolder folder;
        CreateCoordinateTable(folder.table(), row.table, row.options);
        // Taken once the table is complete, so the comparison after the click shows any file that
        // the command left behind or removed.
        const Lines files = folder.files();
        // Made anew for each row, because the ini names the folder of that row's table.
        WindowsDir windows;
        windows.writeIni(coordinatesIni(folder, row.styleName));

        HostModel host;
        AddTestLayersAndStyles(host);
        // Added for every row, so the rows that do give a StyleName also run with the blank style
        // present.
        host.addStyle(kBlankStyle, " ");
        for (const auto& object : row.objects)
            host.add(object);

        UiRecorder recorder;
        ScopedUi scoped(recorder);
        TForm1 form;
        form.SetApp(host.application());
        // The index is chosen before the table is opened, so the scan starts in that order.
        if (row.koordOrder)
            form.Table1.SetIndexName("Koord");
        if (row.tableOpen)
            form.Table1.Open();
        // Starts after the setup, so the log holds only calls made by the clicks.
        host.startRecording();

        // The clicks share one form and one open table, so Memo2 collects the lines of all runs.
        for (int i = 0; i < row.clicks; ++i)
            form.Button3->click();

        EXPECT_EQ(MemoLines(form.Memo2), row.memo2);
        const Lines calls = host.logLines();
        // The sum of exact matches for the three ids. The repeated reads of shapes and styles also
        // in the log do not disturb it.
        EXPECT_EQ(std::count(calls.begin(), calls.end(),
                             "IVarkoMapObjects.GetObject('" + std::string(kA) + "')") +
                      std::count(calls.begin(), calls.end(),
                                 "IVarkoMapObjects.GetObject('" + std::string(kB) + "')") +
                      std::count(calls.begin(), calls.end(),
                                 "IVarkoMapObjects.GetObject('" + std::string(kC) + "')"),
                  row.objectsLookedUp);
        EXPECT_TRUE(host.pendingIds().empty()); // nothing is created in the host
        EXPECT_EQ(host.commitCount(), 0);
        EXPECT_EQ(MemoLineCount(form.Memo1), 0);
        EXPECT_EQ(MemoLineCount(form.Memo4), 0);
        // Checked for the rows that end in an error too, so the arrow must be back whichever way
        // the run ended.
        EXPECT_EQ(form.cursor().shape(), Qt::ArrowCursor);
        ExpectErrorBox(recorder, row.error);
        // Once the command is over its posts are in the table's files, with
        // the indexes regenerated, while the window keeps the table open.
        EXPECT_EQ(form.Table1.Active(), row.tableOpen);
        // The form still exists at this point, so files that vanish only when the table is closed
        // would be noticed.
        EXPECT_EQ(folder.files(), files);
        // An empty list is the expected result, also for runs that stopped halfway through the
        // table.
        EXPECT_EQ(VerifyTable(folder.table()), Lines{});
        EXPECT_EQ(ReadCoordinateTable(folder.table()), row.stored);
    }
}

// With "Koord" active, a written row can move in the order the scan follows;
// the scan still ends, and every row it visited holds its object's vertex.
TEST(Coordinates, AScanInTheOrderOfKoordEndsWhenWritesMoveRows)
{
    CoordinateFolder folder;
    // The objects below move the rows both ways in the order of coordinates: a goes from (1, 1) to
    // (100, 100), behind all others, and b from (2, 2) to (0, 0), in front of them. A row moved
    // behind the scan position can come up again.
    CreateCoordinateTable(folder.table(), {{kA, "a", "", 1, 1}, {kB, "b", "", 2, 2}, {kC, "c", "", 3, 3}});
    WindowsDir windows;
    windows.writeIni(coordinatesIni(folder, "Граница участка"));
    HostModel host;
    AddTestLayersAndStyles(host);
    host.add(PointAt(kA, 100, 100));
    host.add(PointAt(kB, 0, 0));
    host.add(PointAt(kC, 50, 50));
    UiRecorder recorder;
    ScopedUi scoped(recorder);
    TForm1 form;
    form.SetApp(host.application());
    form.Table1.SetIndexName("Koord");
    form.Table1.Open();

    form.Button3->click();

    EXPECT_TRUE(recorder.texts(UiCall::Kind::Error).isEmpty());
    // Keyed by the row's value and not by its number, since moved rows make the numbering and the
    // count of lines depend on the scan. A row met twice is accepted as long as both lines show
    // its object's coordinates.
    const std::map<std::string, std::string> expected = {
        {"a", "100 100"}, {"b", "0 0"}, {"c", "50 50"}};
    const Lines lines = MemoLines(form.Memo2);
    // Without this an empty memo would pass, because the loop below would check nothing.
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // Splits at the first two spaces only. In "1 a 100 100" they are at 1 and 3, so the value
        // is "a" and the rest, "100 100", keeps both coordinates together as the map has them.
        const auto first = line.find(' '), second = line.find(' ', first + 1);
        ASSERT_NE(second, std::string::npos);
        const std::string value = line.substr(first + 1, second - first - 1);
        // Stops at an unknown value before the lookup below, where at() would throw.
        ASSERT_TRUE(expected.count(value));
        EXPECT_EQ(line.substr(second + 1), expected.at(value));
    }
    EXPECT_EQ(VerifyTable(folder.table()), Lines{});
}

TEST(Coordinates, CallsTheHostInItsOrder)
{
    CoordinateFolder folder;
    CreateCoordinateTable(folder.table(), {{kA, "a", "", 0, 0}});
    WindowsDir windows;
    windows.writeIni(coordinatesIni(folder, "Граница участка"));
    HostModel host;
    AddTestLayersAndStyles(host);
    // The second shape has a style that does not match. It shows where the command gives up on a
    // shape: after the style's name, without asking for the contour.
    host.add(WithId(kA, Object({Shape({Part({{1.5, 2.5, 0}})}), Shape({Part({{9, 9, 0}})}, kPointStyle)})));
    TForm1 form;
    form.SetApp(host.application());
    form.Table1.Open();
    // Follows SetApp and Open, so the expected list begins with the first call of the click.
    host.startRecording();
    form.Button3->click();
    // The whole log is compared, so one extra or missing call fails the test. The shape count is
    // read once, while the collection is fetched again for each item, as is the contour between
    // its count and its part. No call changes the host, because the results go to the table.
    const Lines expected = {
        "IVarkoApplication.ActiveDb()",
        "IVarkoDb.MapObjects()",
        "IVarkoMapObjects.GetObject('0000000000A1')",
        "IVarkoMapObject.Shapes()",
        "IVarkoShapes.Count()",
        "IVarkoMapObject.Shapes()",
        "IVarkoShapes.Item(0)",
        "IVarkoShape.Style()",
        "IVarkoStyle.Name()",
        "IVarkoShape.Contour()",
        "IVarkoContour.Count()",
        "IVarkoShape.Contour()",
        "IVarkoContour.Item(0)",
        "IVarkoContourPart.VertexCount()",
        "IVarkoContourPart.GetVertex(0)",
        "IVarkoMapObject.Shapes()",
        "IVarkoShapes.Item(1)",
        "IVarkoShape.Style()",
        "IVarkoStyle.Name()",
    };
    EXPECT_EQ(host.logLines(), expected);
}

} // namespace
} // namespace korvel::test
