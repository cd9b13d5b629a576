// "Топо": linked texts into Memo4, then one committed point per vertex.

#include "WindowTestSupport.h"

#include "UiRecorder.h"

#include <QLineEdit>
#include <QPushButton>

#include <set>

namespace korvel::test {
namespace {

using Lines = std::vector<std::string>;

// [TableField] says where the text of a linked object is read, [InTableField] where the point's
// values are written. The same names stand as literals in buildMap, committedPoints and the
// expected call list.
const char* const kTopoIni = "[TableField]\nTable=Parcels\nField=Name\n"
                             "[PointName]\nLayer=0001000A0001\nStyle=0001000A0002\n"
                             "[InTableField]\nTable=Points\nField=Text\nX=CoordX\nY=CoordY\n";

// Text is enough here, because the values come from lines of Memo4. An empty string stands for a
// vertex that found no line.
struct Point {
    std::string text;
    double x, y;
    bool operator==(const Point&) const = default;
};

void PrintTo(const Point& p, std::ostream* os) { *os << "{'" << p.text << "', " << p.x << ", " << p.y << "}"; }

// Rows are filled by position, so a field added in the middle shifts the meaning of every value
// after it in topoRows and in the two rows passed straight to buildMap.
struct TopoRow {
    const char* name;
    // Only 1 lets the command run. With 0 or 2 it stops with a message and leaves Memo4 and the
    // edits as they were.
    int selected; // objects in the selection; the source is the first
    ObjectData source;
    std::vector<const char*> linked; // texts of the linked objects; nullptr: unreadable
    Lines memo4Before;
    std::optional<InjectedFailure> failure;
    // expected
    Lines memo4;
    // Vertex n of a part takes line n of Memo4, counted from 0 over all its lines. With "old0" and
    // "old1" already there, three vertices get "old0", "old1" and "A", while "B" and "C" go
    // unused.
    std::vector<Point> points; // committed, in order
    // One line per shape, then four per contour part plus one per vertex: 8 for the triangle, 1 +
    // 6 + 6 = 13 for two parts of two vertices. A failure at the fourth of five vertices leaves 1
    // + 4 + 4 = 9, as the failing vertex is already reported.
    int memo1Lines;
    bool finished; // "Закончено" in Memo2
    const char* message; // message box text, or nullptr
    const char* error;   // part of the error box text, or nullptr
};

// Each vertex shares at most one coordinate with the next, so a mix-up of x and y or a wrong
// vertex order changes the expected points.
const auto kTriangle = Part({{10, 20, 0}, {30, 20, 0}, {30, 50, 0}});

std::vector<TopoRow> topoRows()
{
    // Too few lines do not stop the run: vertices past the last line still get a point, with empty
    // text. An unreadable linked object keeps its place through "Не то", so the texts after it
    // stay with their own vertices.
    return {
        {"three vertices, three linked texts, empty Memo4", 1, Object({Shape({kTriangle})}),
         {"A", "B", "C"}, {}, std::nullopt,
         {"A", "B", "C"}, {{"A", 10, 20}, {"B", 30, 20}, {"C", 30, 50}}, 8, true, nullptr, nullptr},
        {"Memo4 already holding two lines", 1, Object({Shape({kTriangle})}),
         {"A", "B", "C"}, {"old0", "old1"}, std::nullopt,
         {"old0", "old1", "A", "B", "C"}, {{"old0", 10, 20}, {"old1", 30, 20}, {"A", 30, 50}}, 8,
         true, nullptr, nullptr},
        {"two contour parts restart at line 0", 1,
         Object({Shape({Part({{1, 1, 0}, {2, 2, 0}}), Part({{5, 5, 0}, {6, 6, 0}})})}),
         {"A", "B"}, {}, std::nullopt,
         {"A", "B"}, {{"A", 1, 1}, {"B", 2, 2}, {"A", 5, 5}, {"B", 6, 6}}, 13, true, nullptr,
         nullptr},
        {"more vertices than lines", 1, Object({Shape({kTriangle})}),
         {"A"}, {}, std::nullopt,
         {"A"}, {{"A", 10, 20}, {"", 30, 20}, {"", 30, 50}}, 8, true, nullptr, nullptr},
        {"an unreadable linked object gives Не то", 1, Object({Shape({kTriangle})}),
         {"A", nullptr, "C"}, {}, std::nullopt,
         {"A", "Не то", "C"}, {{"A", 10, 20}, {"Не то", 30, 20}, {"C", 30, 50}}, 8, true, nullptr,
         nullptr},
        {"no linked objects", 1, Object({Shape({kTriangle})}),
         {}, {"kept"}, std::nullopt,
         {"kept"}, {{"kept", 10, 20}, {"", 30, 20}, {"", 30, 50}}, 8, true, nullptr, nullptr},
        {"a shape without contour", 1, Object({ShapeWithoutContour()}),
         {"A"}, {}, std::nullopt,
         {"A"}, {}, 1, true, nullptr, nullptr},
        {"a failure at the fourth vertex", 1,
         Object({Shape({Part({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}})})}),
         {"A", "B", "C", "D", "E"}, {}, InjectedFailure{"IVarkoMapObjects.AddObject", "", 4, "Нет места"},
         {"A", "B", "C", "D", "E"}, {{"A", 1, 0}, {"B", 2, 0}, {"C", 3, 0}}, 9, false, nullptr,
         "Нет места"},
        {"nothing selected", 0, Object({Shape({kTriangle})}),
         {"A"}, {"kept"}, std::nullopt,
         {"kept"}, {}, 0, false, "Выберите один объект.", nullptr},
        {"two selected", 2, Object({Shape({kTriangle})}),
         {"A"}, {"kept"}, std::nullopt,
         {"kept"}, {}, 0, false, "Выберите один объект.", nullptr},
    };
}

// The points committed since `before`, in the order they were made; each
// must be a one-vertex point as the command builds it.
std::vector<Point> committedPoints(const HostModel& host, const std::set<std::string>& before)
{
    std::vector<Point> points;
    for (const auto& id : host.committedIds()) {
        // The source, the linked objects and the fillers were committed by the setup and are not
        // points.
        if (before.count(id))
            continue;
        SCOPED_TRACE(id);
        const ObjectData* o = host.findCommitted(id);
        if (const auto v = CheckedPoint(*o))
            points.push_back({o->semantics.at({"Points", "Text", 0}).text(), v->x, v->y});
    }
    return points;
}

// A map with the row's source object, its linked objects and `selected`
// objects in the selection (the source first).
void buildMap(HostModel& host, const TopoRow& row)
{
    AddTestLayersAndStyles(host);
    // The source is added first and the linked objects next. The call-order test relies on this,
    // as it expects 000000000001 for the source and 000000000002 for the first linked object.
    const std::string source = host.add(row.source);
    std::vector<std::string> linked;
    for (const char* text : row.linked) {
        linked.push_back(host.add(Object({ShapeWithoutContour()})));
        // For a null text the object exists and is linked, but nothing is set in Parcels/Name.
        // That is the unreadable case.
        if (text)
            host.setText(linked.back(), "Parcels", "Name", text);
    }
    host.setLinked(source, linked);
    std::vector<std::string> selection;
    if (row.selected >= 1)
        selection.push_back(source);
    // Starts at 1 because the source already counts as the first: a row with 2 gets one filler
    // object, rows with 0 or 1 get none.
    for (int i = 1; i < row.selected; ++i)
        selection.push_back(host.add(Object({ShapeWithoutContour()})));
    host.setSelection(selection);
}

TEST(Topo, PlacesOnePointPerVertexWithItsLinkedText)
{
    // The ini is the same for all rows and is written once. Host and form are made anew for each
    // row.
    WindowsDir windows;
    windows.writeIni(kTopoIni);
    for (const auto& row : topoRows()) {
        SCOPED_TRACE(row.name);
        HostModel host;
        buildMap(host, row);
        if (row.failure)
            host.injectFailure(*row.failure);
        const auto before = host.committedIds();
        std::vector<std::vector<std::string>> commits;
        host.addCommitListener([&](const std::vector<std::string>& ids) { commits.push_back(ids); });

        UiRecorder recorder;
        ScopedUi scoped(recorder);
        TForm1 form;
        form.SetApp(host.application());
        // Put in before the click, because the command appends the linked texts behind the
        // existing lines and then numbers the vertices over both.
        for (const auto& line : row.memo4Before)
            AppendLine(form.Memo4, line);
        form.Edit1->setText("typed layer");
        form.Edit2->setText("typed style");

        form.Button1->click();

        EXPECT_EQ(MemoLines(form.Memo4), row.memo4);
        const auto points = committedPoints(host, {before.begin(), before.end()});
        EXPECT_EQ(points, row.points);
        // Together with the size check below this pins one commit per vertex. That is why three
        // points survive the failure at the fourth vertex, where a single commit at the end would
        // lose them.
        EXPECT_EQ(commits.size(), row.points.size()); // one commit per point
        for (const auto& ids : commits)
            EXPECT_EQ(ids.size(), 1u);
        EXPECT_EQ(MemoLineCount(form.Memo1), row.memo1Lines);
        EXPECT_EQ(MemoLines(form.Memo2), row.finished ? Lines{"Закончено"} : Lines{});
        EXPECT_EQ(recorder.texts(UiCall::Kind::Message),
                  row.message ? QStringList{QString::fromUtf8(row.message)} : QStringList{});
        ExpectErrorBox(recorder, row.error);
        // Only the message cases count as stopped. The selection is checked before the edits are
        // filled, whereas a run that fails later has already put the ini's layer and style there.
        const bool stopped = row.message != nullptr;
        EXPECT_EQ(form.Edit1->text().toStdString(), stopped ? "typed layer" : kPointLayer);
        EXPECT_EQ(form.Edit2->text().toStdString(), stopped ? "typed style" : kPointStyle);
    }
}

TEST(Topo, CallsTheHostInItsOrder)
{
    WindowsDir windows;
    windows.writeIni(kTopoIni);
    HostModel host;
    // buildMap reads only the selection count, the source and the linked texts. The expected
    // values in this row are fillers and are not checked.
    buildMap(host, {"one vertex, one linked", 1, Object({Shape({Part({{1.5, 2.5, 0}})})}), {"A"},
                    {}, std::nullopt, {}, {}, 0, false, nullptr, nullptr});
    TForm1 form;
    form.SetApp(host.application());
    host.startRecording();
    form.Button1->click();
    // The selection is counted first, then all linked texts are read, and only then does the walk
    // over the vertices begin. LinkedObjects is fetched once for the count and again for the id.
    const Lines expected = Join({
        {"IVarkoApplication.Selection()", "IVarkoSelection.Count()"},
        WayToSelectedObjectCalls("000000000001"),
        // The linked objects' texts.
        {"IVarkoMapObject.LinkedObjects()",
         "IVarkoIdList.Count()",
         "IVarkoApplication.ActiveDb()",
         "IVarkoDb.MapObjects()",
         "IVarkoMapObject.LinkedObjects()",
         "IVarkoIdList.Id(0)",
         "IVarkoMapObjects.GetObject('000000000002')",
         "IVarkoMapObject.SemData()",
         "IVarkoSemData.GetText('Parcels', 'Name', 0)"},
        WalkCalls(1),
        NewPointCalls("0001000A0001", "0001000A0002", "1.5, 2.5"),
        {"IVarkoMapObject.SemData()",
         "IVarkoSemData.SetValue('Points', 'Text', 'A', 0)",
         "IVarkoMapObject.SemData()",
         "IVarkoSemData.SetValue('Points', 'CoordX', 1.5, 0)",
         "IVarkoMapObject.SemData()",
         "IVarkoSemData.SetValue('Points', 'CoordY', 2.5, 0)",
         "IVarkoMapObjects.UpdateChanges()"},
    });
    EXPECT_EQ(host.logLines(), expected);
}

TEST(Topo, ASecondClickAppendsTheTextsAgainAndMakesASecondSet)
{
    WindowsDir windows;
    windows.writeIni(kTopoIni);
    HostModel host;
    buildMap(host, {"two vertices, two linked", 1, Object({Shape({Part({{1, 1, 0}, {2, 2, 0}})})}),
                    {"A", "B"}, {}, std::nullopt, {}, {}, 0, false, nullptr, nullptr});
    const auto before = host.committedIds();
    TForm1 form;
    form.SetApp(host.application());
    form.Button1->click();
    form.Button1->click();
    EXPECT_EQ(MemoLines(form.Memo4), (Lines{"A", "B", "A", "B"}));
    EXPECT_EQ(committedPoints(host, {before.begin(), before.end()}),
              (std::vector<Point>{{"A", 1, 1}, {"B", 2, 2}, {"A", 1, 1}, {"B", 2, 2}}));
    EXPECT_EQ(MemoLines(form.Memo2), (Lines{"Закончено", "Закончено"}));
}

} // namespace
} // namespace korvel::test
