// "Выполнить": per query row a closed copy of the row's object, a number label
// beside its centre and a statement line in a new workbook, read back from
// the saved .xlsx file.

#include "SheetFiles.h"
#include "WindowTestSupport.h"

#include "ParadoxTools.h"
#include "UiRecorder.h"

#include <QAction>
#include <QLineEdit>

#include <set>

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Every preset puts the copies on the area layer in the area style; the
// labels bear the area style under Обременение, the point style otherwise.
const char* const kStatementIni =
    "[Сервитуты]\nLayer=0001000B0001\nStyle=0001000B0002\nПодпись=0001000A0002\nTableName=printnedvij\n"
    "[Недвижимость]\nLayer=0001000B0001\nStyle=0001000B0002\nПодпись=0001000A0002\nTableName=printnedvij\n"
    "[Посторонние]\nLayer=0001000B0001\nStyle=0001000B0002\nПодпись=0001000A0002\nTableName=printnedvij\n";

// Which preset action a test triggers before it runs the command; formFor maps each value to the
// form's action of the same name. The rows below expect a different statement wording for each
// value, and under N5 the label bears the area style instead of the point style.
enum class Preset { N5, N6, N7 };

// Vertices are compared in order and by plain double equality, without a tolerance. The
// coordinates used here are whole numbers, halves and quarters, so a result such as 617.25 - 5 =
// 612.25 is exact; a new test value like 0.1 could fail through rounding alone.
struct MadePart {
    std::vector<Vertex> vertices;
    bool closed;
    bool operator==(const MadePart&) const = default;
};

// The order of the parts counts in the comparison. A source shape without a contour is expected as
// a shape that has its style but an empty part list, not as a missing shape.
struct MadeShape {
    std::string style;
    std::vector<MadePart> parts;
    bool operator==(const MadeShape&) const = default;
};

// An object the command committed; `number` is its "Номер участка"/"Number"
// value, absent for a copy.
struct MadeObject {
    std::string layer;
    std::vector<MadeShape> shapes;
    // LabelAt fills this and CopyOf leaves it empty, so a copy that was given a number fails the
    // comparison just as a label without one does.
    std::optional<Variant> number;
    bool operator==(const MadeObject&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of MadeObject. Without it a failed comparison would show the objects as raw bytes.
void PrintTo(const MadeObject& o, std::ostream* os)
{
    *os << "{" << o.layer;
    for (const auto& s : o.shapes) {
        *os << " [" << s.style;
        for (const auto& p : s.parts) {
            *os << (p.closed ? " closed(" : " open(");
            for (const auto& v : p.vertices)
                *os << "(" << v.x << "," << v.y << "," << v.convexity << ")";
            *os << ")";
        }
        *os << "]";
    }
    if (o.number)
        *os << " number=" << o.number->debugString();
    *os << "}";
}

// Takes the object by value, so the identifier is set on a private copy and a temporary from
// Object() can be turned into a constant in one expression.
ObjectData WithId(const char* id, ObjectData object)
{
    object.id = id;
    return object;
}

// A rectangle as one closed part: its area is w * h.
PartData Rectangle(double x, double y, double w, double h)
{
    // The corners run from (x, y) along the width first, with convexity 0 on each edge.
    // Rectangle(100, 200, 200, 200) gives (100,200), (300,200), (300,400), (100,400): area 40000
    // and centre (200, 300), the figures expected for kParcelA.
    return Part({{x, y, 0}, {x + w, y, 0}, {x + w, y + h, 0}, {x, y + h, 0}});
}

// What the command is expected to make of a source part: the same vertices in the same order, but
// closed even if the source part is open, and with straight edges even if the source has a
// convexity.
MadePart Closed(const PartData& part)
{
    MadePart p{part.vertices, true};
    for (auto& v : p.vertices)
        v.convexity = 0;
    return p;
}

// The copy of an object whose shapes all have contours: each source shape
// inserted at index 0 of the copy, so the copy holds them in reverse order.
MadeObject CopyOf(const ObjectData& source)
{
    MadeObject copy{kAreaLayer, {}, std::nullopt};
    for (const auto& shape : source.shapes) {
        MadeShape made{kAreaStyle, {}};
        for (const auto& part : shape.parts)
            made.parts.push_back(Closed(part));
        // Inserting at the front mirrors the command's Insert(0, ...): source shapes 1, 2 end up
        // as 2, 1. Parts are appended above, because the command adds those at index -1 and so
        // keeps their order.
        copy.shapes.insert(copy.shapes.begin(), made);
    }
    return copy;
}

MadeObject LabelAt(double cx, double cy, const char* number, const char* style = kPointStyle)
{
    return {kAreaLayer, {{style, {{{{cx - 5, cy - 5, 0}, {cx - 5, cy + 5, 0}}, false}}}}, Variant(number)};
}

constexpr const char* kA = "0000000000A1";
constexpr const char* kB = "0000000000B2";
constexpr const char* kC = "0000000000C3";

const ObjectData kParcelA = WithId(kA, Object({Shape({Rectangle(100, 200, 200, 200)})}));   // area 40000
const ObjectData kParcelB = WithId(kB, Object({Shape({Rectangle(0, 0, 1234.5, 1)})}));      // area 1234.5
const ObjectData kParcelC = WithId(kC, Object({Shape({Rectangle(10, 10, 7, 1)})}));         // area 7

// One case of the table-driven test. The rows use designated initialisers, which must follow the
// order of declaration, so a new field belongs where the existing rows still compile; an omitted
// field keeps the default given here.
struct BatchRow {
    const char* name;
    std::vector<StatementRow> table = {}; // printnedvij: id, nomer, name, number
    std::vector<ObjectData> objects = {};
    // The default query picks the table rows whose last column is '28'; a row with another number,
    // such as '27' in the first case, must leave no trace in the results.
    const char* query = "select id,nomer,name from printnedvij where number='28'";
    Preset preset = Preset::N6;
    // expected
    std::map<int32_t, std::string> statements = {}; // column 1, by row; none: no workbook saved
    Lines memo2 = {};
    std::vector<MadeObject> made = {}; // committed, in the order made
    // Counts objects added to the host for which no UpdateChanges followed. They do not appear in
    // `made`, which lists committed objects only.
    int pending = 0;                   // objects made but not committed
    // Null where the run is expected to reach its end. The rows that set it have no closing
    // "Закончено" in memo2, since the run stops before that line is written.
    const char* error = nullptr;       // part of the error box text
    // Changes the expected text in memo2 and in the statement, 617,25 and 1234,50, but not the
    // coordinates handed to the host.
    bool commaLocale = false;
};

std::vector<BatchRow> batchRows()
{
    // Covers both changes made to a part: the first has a convexity that must become 0, the second
    // is open and must become closed. The copy spans 0 to 6 both ways, hence the centre 3 3, and
    // the area 0.50 is that of the triangle, the last part.
    const ObjectData twoShapes =
        WithId(kA, Object({Shape({Part({{0, 0, 0.5}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}),
                                  Part({{5, 5, 0}, {6, 5, 0}, {6, 6, 0}}, false)}),
                           ShapeWithoutContour()}));
    // The part areas are 100, 4 and 9, so 9.00 can only come from the last part, whereas a sum
    // would give 113.00. The trailing shape without contour must not reset it. The bounds reach 22
    // across and 23 up, which gives the centre 11 11.5.
    const ObjectData lastPartCounts = WithId(
        kA, Object({Shape({Rectangle(0, 0, 10, 10), Rectangle(20, 0, 2, 2)}), Shape({Rectangle(0, 20, 3, 3)}),
                    ShapeWithoutContour()}));
    // With nothing to measure, centre and area are both expected as 0. It runs after kParcelA so
    // that an area carried over from the previous row would show up as 40000.00.
    const ObjectData noShapes = WithId(kB, Object({}));
    // In memo2 each processed row adds its centre, and the finished run adds "Закончено". The
    // failing cases fix how far a run gets: an unknown identifier fails before a copy is added, so
    // nothing is pending, while a missing third column fails after the copy is committed and the
    // label made.
    return {
        {.name = "a query without rows: nothing made, nothing written",
         .table = {{kA, "1", "Иванов", "27"}},
         .objects = {kParcelA},
         .memo2 = {"Закончено"}},
        {.name = "three rows under Недвижимость: number, name, nine spaces, area",
         .table = {{kA, "12", "Иванов И.И.", "28"}, {kB, "13", "Петров П.П.", "28"},
                   {kC, "14", "Сидоров С.С.", "28"}},
         .objects = {kParcelA, kParcelB, kParcelC},
         .statements = {{1, "12 Иванов И.И.         40000.00"},
                        {2, "13 Петров П.П.         1234.50"},
                        {3, "14 Сидоров С.С.         7.00"}},
         .memo2 = {"200 300", "617.25 0.5", "13.5 10.5", "Закончено"},
         .made = {CopyOf(kParcelA), LabelAt(200, 300, "12"), CopyOf(kParcelB),
                  LabelAt(617.25, 0.5, "13"), CopyOf(kParcelC), LabelAt(13.5, 10.5, "14")}},
        {.name = "Обременение: its wording, labels in the copies' style",
         .table = {{kB, "13", "газопровода", "28"}},
         .objects = {kParcelB},
         .preset = Preset::N5,
         .statements = {{1, "зем. участок 13 площадью 1234.50 обременен правами для обслуживания газопровода"}},
         .memo2 = {"617.25 0.5", "Закончено"},
         .made = {CopyOf(kParcelB), LabelAt(617.25, 0.5, "13", kAreaStyle)}},
        {.name = "Посторонние: its wording",
         .table = {{kC, "14", "ЛЭП", "28"}},
         .objects = {kParcelC},
         .preset = Preset::N7,
         .statements = {{1, "зем. участок 14 площадью 7.00 обременен правами постороннего "
                            "землепользователя для обслуживания ЛЭП"}},
         .memo2 = {"13.5 10.5", "Закончено"},
         .made = {CopyOf(kParcelC), LabelAt(13.5, 10.5, "14")}},
        {.name = "comma as separator in the area and the centre line",
         .table = {{kB, "13", "Петров", "28"}},
         .objects = {kParcelB},
         .statements = {{1, "13 Петров         1234,50"}},
         .memo2 = {"617,25 0,5", "Закончено"},
         .made = {CopyOf(kParcelB), LabelAt(617.25, 0.5, "13")},
         .commaLocale = true},
        {.name = "two shapes, the second without contour: two new shapes, the older holding the parts",
         .table = {{kA, "5", "Н", "28"}},
         .objects = {twoShapes},
         .statements = {{1, "5 Н         0.50"}},
         .memo2 = {"3 3", "Закончено"},
         .made = {{kAreaLayer,
                   {{kAreaStyle, {}},
                    {kAreaStyle,
                     {{{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}, true},
                      {{{5, 5, 0}, {6, 5, 0}, {6, 6, 0}}, true}}}},
                   std::nullopt},
                  LabelAt(3, 3, "5")}},
        {.name = "several parts: the area of the part walked last, not the sum",
         .table = {{kA, "6", "Н", "28"}},
         .objects = {lastPartCounts},
         .statements = {{1, "6 Н         9.00"}},
         .memo2 = {"11 11.5", "Закончено"},
         .made = {{kAreaLayer,
                   {{kAreaStyle, {}},
                    {kAreaStyle, {Closed(Rectangle(0, 20, 3, 3))}},
                    {kAreaStyle, {Closed(Rectangle(0, 0, 10, 10)), Closed(Rectangle(20, 0, 2, 2))}}},
                   std::nullopt},
                  LabelAt(11, 11.5, "6")}},
        {.name = "no shapes after a row with an area: area 0, not the earlier row's",
         .table = {{kA, "1", "Первый", "28"}, {kB, "2", "Пустой", "28"}},
         .objects = {kParcelA, noShapes},
         .statements = {{1, "1 Первый         40000.00"}, {2, "2 Пустой         0.00"}},
         .memo2 = {"200 300", "0 0", "Закончено"},
         .made = {CopyOf(kParcelA), LabelAt(200, 300, "1"), {kAreaLayer, {}, std::nullopt},
                  LabelAt(0, 0, "2")}},
        {.name = "the label takes the number as text, also digits only",
         .table = {{kA, "0028", "Н", "28"}},
         .objects = {kParcelA},
         .statements = {{1, "0028 Н         40000.00"}},
         .memo2 = {"200 300", "Закончено"},
         .made = {CopyOf(kParcelA), LabelAt(200, 300, "0028")}},
        {.name = "an unknown identifier ends the run at its row; earlier rows stay",
         .table = {{kA, "1", "Первый", "28"}, {"0000000000FF", "2", "Нет", "28"}, {kC, "3", "Третий", "28"}},
         .objects = {kParcelA, kParcelC},
         .statements = {{1, "1 Первый         40000.00"}},
         .memo2 = {"200 300"},
         .made = {CopyOf(kParcelA), LabelAt(200, 300, "1")},
         .error = "0000000000FF"},
        {.name = "a query that cannot be opened ends the run before the host is used",
         .table = {{kA, "1", "Первый", "28"}},
         .objects = {kParcelA},
         .query = "select id,nomer,name from nosuchtable where number='28'",
         .error = "nosuchtable"},
        {.name = "fewer than three columns: the copy committed, the label left uncommitted",
         .table = {{kA, "1", "Первый", "28"}},
         .objects = {kParcelA},
         .query = "select id,nomer from printnedvij where number='28'",
         .memo2 = {"200 300"},
         .made = {CopyOf(kParcelA)},
         .pending = 1,
         .error = "Query1"},
    };
}

// The objects committed since `before`, in the order they were made.
std::vector<MadeObject> committedObjects(const HostModel& host, const std::set<std::string>& before)
{
    // Relies on committedIds() listing identifiers in the order of creation; the expected lists
    // alternate copy and label, so another order would fail the comparison.
    std::vector<MadeObject> made;
    for (const auto& id : host.committedIds()) {
        if (before.count(id))
            continue;
        // The identifier was listed by the host just above, so the result is used without a null
        // check.
        const ObjectData* o = host.findCommitted(id);
        MadeObject m{o->layerId, {}, std::nullopt};
        for (const auto& shape : o->shapes) {
            MadeShape s{shape.styleId, {}};
            for (const auto& part : shape.parts)
                s.parts.push_back({part.vertices, part.closed});
            m.shapes.push_back(s);
        }
        // A value under any other table, field or row is reported without stopping the test, so a
        // stray write to the host is noticed although MadeObject has no place for it.
        for (const auto& [key, value] : o->semantics) {
            if (key.table == "Номер участка" && key.field == "Number" && key.row == 0)
                m.number = value;
            else
                ADD_FAILURE() << id << ": unexpected semantic value " << key.table << "/" << key.field;
        }
        made.push_back(m);
    }
    return made;
}

class BatchRun : public SheetTest {
protected:
    // The base set-up comes first because the paths below are built from its dir_. The ini file is
    // written here, before a test creates its form.
    void SetUp() override
    {
        SheetTest::SetUp();
        statements_ = (dir_ / "semdata").string();
        fs::create_directories(statements_);
        windows_.writeIni(kStatementIni);
    }

    fs::path out() const { return dir_ / "out"; }

    // Every saved workbook's cells, in the order of the files' names.
    std::vector<ReadCells> workbooks() const
    {
        std::vector<ReadCells> books;
        for (const auto& name : filesIn(out()))
            books.push_back(readXlsx(out() / name));
        return books;
    }

    // Prepares a form that is ready for the command. The tests declare the host before the form,
    // so the form is destroyed first and does not outlive the model whose application object it
    // was given.
    std::unique_ptr<TForm1> formFor(HostModel& host, Preset preset, const std::string& query)
    {
        auto form = std::make_unique<TForm1>();
        form->SetApp(host.application());
        // The database name is the directory; the table printnedvij of the query is the file
        // printnedvij.db in it.
        form->Query1.SetDatabaseName(statements_);
        QAction* item = preset == Preset::N5 ? form->N5 : preset == Preset::N6 ? form->N6 : form->N7;
        item->trigger();
        // Done after the preset is triggered, so that the memo holds just the query under test,
        // whatever it contained by then.
        form->Memo3->clear();
        AppendLine(form->Memo3, query);
        return form;
    }

    std::string statements_;
    WindowsDir windows_;
};

// The statements are expected in column 1 as text cells. Whole workbooks are compared, so an extra
// cell in another column fails the test too.
ReadCells CellsOf(const std::map<int32_t, std::string>& statements)
{
    ReadCells cells;
    for (const auto& [row, text] : statements)
        cells[{row, 1}] = ReadCell{'s', text};
    return cells;
}

TEST_F(BatchRun, CopiesLabelsAndWritesOneStatementPerRow)
{
    for (const auto& row : batchRows()) {
        SCOPED_TRACE(row.name);
        const DecimalLocale locale(KORVEL_TEST_LOCALES, row.commaLocale);
        // The cases share one directory. A workbook left by the previous case would be counted by
        // workbooks(), and its table would supply the wrong rows, so both are removed before the
        // new table is created.
        fs::remove_all(out());
        fs::remove(statements_ + "/printnedvij.db");
        CreateStatementTable(statements_ + "/printnedvij.db", row.table);
        HostModel host;
        AddTestLayersAndStyles(host);
        for (const auto& object : row.objects)
            host.add(object);
        // Taken after the source objects are added and before the command runs; committedObjects
        // uses it to leave the sources out.
        const auto before = host.committedIds();
        UiRecorder recorder;
        ScopedUi scoped(recorder);
        auto form = formFor(host, row.preset, row.query);
        std::string statement = row.query;

        form->N3->trigger();

        EXPECT_EQ(committedObjects(host, {before.begin(), before.end()}), row.made);
        EXPECT_EQ(host.pendingIds().size(), size_t(row.pending));
        EXPECT_EQ(MemoLines(form->Memo2), row.memo2);
        // No statements means that no file may be saved at all, not even an empty workbook. A run
        // that fails later still saves its earlier statements, as the unknown identifier case
        // shows.
        if (row.statements.empty())
            EXPECT_EQ(filesIn(out()), Lines{});
        else
            EXPECT_EQ(workbooks(), std::vector<ReadCells>{CellsOf(row.statements)});
        ExpectErrorBox(recorder, row.error);
        // Also checked after failed runs: the query component must hold the memo's text as exactly
        // one line, neither doubled nor cleared.
        EXPECT_EQ(form->Query1.SQL(), Lines{statement});
    }
}

// The same text runs afresh: every row gets a second copy and label, and the
// statements go into a second workbook.
TEST_F(BatchRun, ASecondRunWithTheSameQueryProcessesEveryRowAgain)
{
    // The third row has number '29' and its object is never added to the host. If the filter let
    // it through, the run would end in an error box instead of passing unnoticed.
    CreateStatementTable(statements_ + "/printnedvij.db",
                         {{kA, "1", "Первый", "28"}, {kB, "2", "Второй", "28"}, {kC, "3", "Чужой", "29"}});
    HostModel host;
    AddTestLayersAndStyles(host);
    host.add(kParcelA);
    host.add(kParcelB);
    UiRecorder recorder;
    ScopedUi scoped(recorder);
    auto form = formFor(host, Preset::N6, "select id,nomer,name from printnedvij where number='28'");

    form->N3->trigger();
    form->N3->trigger();

    EXPECT_TRUE(recorder.calls.empty());
    const std::vector<MadeObject> once = {CopyOf(kParcelA), LabelAt(200, 300, "1"), CopyOf(kParcelB),
                                          LabelAt(617.25, 0.5, "2")};
    std::vector<MadeObject> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(committedObjects(host, {kA, kB}), twice);
    // Both runs must yield the same cells, so the order in which the two files are listed does not
    // matter.
    const ReadCells cells = CellsOf({{1, "1 Первый         40000.00"}, {2, "2 Второй         1234.50"}});
    EXPECT_EQ(workbooks(), (std::vector<ReadCells>{cells, cells}));
    EXPECT_EQ(MemoLines(form->Memo2),
              (Lines{"200 300", "617.25 0.5", "Закончено", "200 300", "617.25 0.5", "Закончено"}));
    // The query stays open at its end.
    EXPECT_TRUE(form->Query1.Active());
    EXPECT_TRUE(form->Query1.Eof());
}

TEST_F(BatchRun, CallsTheHostInItsOrder)
{
    CreateStatementTable(statements_ + "/printnedvij.db", {{kA, "7", "Н", "28"}});
    HostModel host;
    AddTestLayersAndStyles(host);
    // Bounds 1 to 3 and 2 to 4 give the centre (2, 3), so the label's vertices are expected at
    // (-3, -2) and (-3, 8). The convexity 0.5 of the first vertex must arrive as 0 in
    // InsertVertex.
    host.add(WithId(kA, Object({Shape({Part({{1, 2, 0.5}, {3, 4, 0}})})})));
    UiRecorder recorder;
    ScopedUi scoped(recorder);
    auto form = formFor(host, Preset::N6, "select id,nomer,name from printnedvij where number='28'");
    // Started after the form is set up, so the log holds only the calls made by the command
    // itself.
    host.startRecording();
    form->N3->trigger();
    // The order matters beyond style: the copy is committed before its bounds are read, and the
    // label gets a commit of its own. SetClosed(-1) passes the host's 16-bit true; the label has
    // no such call and stays open.
    const Lines expected = Join({
        // The row's object and its copy.
        {"IVarkoApplication.ActiveDb()",
         "IVarkoDb.MapObjects()",
         "IVarkoApplication.ActiveDb()",
         "IVarkoDb.MapObjects()",
         "IVarkoMapObjects.GetObject('0000000000A1')",
         "IVarkoMapObjects.AddObject('0001000B0001')"},
        ShapeCountCalls(),
        ShapeItemCalls(0),
        {"IVarkoMapObject.Shapes()", // the copy's shape
         "IVarkoShapes.Insert(0, '0001000B0002')",
         "IVarkoShape.Contour()"},
        StyleLineCalls(),
        PartCountCalls(),
        {"IVarkoContour.Insert(-1)"}, // the copy's part
        PartCalls(0),
        {VertexCall(0), "IVarkoContourPart.InsertVertex(-1, 1, 2, 0)"},
        {VertexCall(1), "IVarkoContourPart.InsertVertex(-1, 3, 4, 0)"},
        {"IVarkoContourPart.SetClosed(-1)", "IVarkoMapObjects.UpdateChanges()"},
        // The label beside the copy's bounds.
        {"IVarkoMapObject.X1()", "IVarkoMapObject.X2()", "IVarkoMapObject.Y1()", "IVarkoMapObject.Y2()"},
        NewObjectCalls("0001000B0001", "0001000A0002"),
        {"IVarkoContour.Insert(-1)",
         "IVarkoContourPart.InsertVertex(-1, -3, -2, 0)",
         "IVarkoContourPart.InsertVertex(-1, -3, 8, 0)",
         "IVarkoMapObject.SemData()",
         "IVarkoSemData.SetValue('Номер участка', 'Number', '7', 0)",
         "IVarkoMapObjects.UpdateChanges()"},
        {"IVarkoContourPart.Area()"}, // the statement's area
    });
    EXPECT_EQ(host.logLines(), expected);
    EXPECT_TRUE(recorder.calls.empty());
}

} // namespace
} // namespace korvel::test
