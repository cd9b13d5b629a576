// "Площадь": one closed, straight-edged copy of the first selected object.

#include "WindowTestSupport.h"

#include "UiRecorder.h"

#include <QApplication>
#include <QLineEdit>
#include <QScrollBar>
#include <QPushButton>

namespace korvel::test {
namespace {

using Lines = std::vector<std::string>;

// The two sections carry different ids, so a command that took its layer from [PointName] would
// give the new object 0001000A0001 and fail the layer check.
const char* const kAreaIni = "[Участок]\nLayer=0001000B0001\nStyle=0001000B0002\n"
                             "[PointName]\nLayer=0001000A0001\nStyle=0001000A0002\n";

// The defaulted equality compares coordinates and convexity exactly, without a tolerance. That
// suits copied values, but it would be too strict for computed ones.
struct CopiedPart {
    std::vector<Vertex> vertices;
    bool closed;
    bool operator==(const CopiedPart&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of CopiedPart. Without it a failed comparison would not show the vertices in readable form.
void PrintTo(const CopiedPart& p, std::ostream* os)
{
    *os << (p.closed ? "closed{" : "open{");
    for (const auto& v : p.vertices)
        *os << "(" << v.x << "," << v.y << "," << v.convexity << ")";
    *os << "}";
}

struct AreaRow {
    const char* name;
    std::vector<ObjectData> selected; // in selection order; empty: nothing selected
    // expected
    std::vector<CopiedPart> copy; // the new object's one shape's parts
    bool committed;               // the new object is committed and "Закончено" written
    // Each line is searched for in the whole report, so order and repetition are not checked, and
    // an empty list demands nothing.
    std::vector<const char*> reportHas; // lines Memo1 must hold
    const char* error;                  // part of the error box text, or nullptr
};

// Every expected part is closed and has convexity 0, whatever its source was: the arc row turns
// (0, 0, 0.5) into (0, 0, 0) and keeps x and y. Parts of all source shapes end up in one flat
// list, because the copy has a single shape.
std::vector<AreaRow> areaRows()
{
    const auto square = Part({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    const auto triangle = Part({{5, 5, 0}, {7, 5, 0}, {7, 8, 0}});
    // The expected lists reuse the source vertices unchanged, which works only because both
    // figures have convexity 0 throughout.
    const std::vector<Vertex> squareV = square.vertices, triangleV = triangle.vertices;
    // In the first row the second shape holds its parts in reverse and has another style. The
    // expected order square, triangle, triangle, square therefore shows that shapes are walked in
    // turn and that style does not filter them.
    return {
        {"two shapes of two parts each, in walk order",
         {Object({Shape({square, triangle}), Shape({triangle, square}, kPointStyle)})},
         {{squareV, true}, {triangleV, true}, {triangleV, true}, {squareV, true}},
         true, {}, nullptr},
        {"an open part is copied closed",
         {Object({Shape({Part({{0, 0, 0}, {3, 0, 0}, {3, 4, 0}}, false)})})},
         {{{{0, 0, 0}, {3, 0, 0}, {3, 4, 0}}, true}},
         true, {"  Эта часть контура разомкнута."}, nullptr},
        {"an arc is copied straight",
         {Object({Shape({Part({{0, 0, 0.5}, {2, 0, 0}, {2, 2, -1}})})})},
         {{{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}}, true}},
         true,
         {"    Vertex 0: x = 0, y = 0, convexity = 0.5", "    Vertex 2: x = 2, y = 2, convexity = -1"},
         nullptr},
        {"a part without vertices becomes an empty closed part",
         {Object({Shape({Part({}, false), triangle})})},
         {{{}, true}, {triangleV, true}},
         true, {}, nullptr},
        {"a shape without contour adds no part",
         {Object({ShapeWithoutContour(), Shape({triangle})})},
         {{triangleV, true}},
         true, {"ShapeStyleName: Граница участка"}, nullptr},
        {"no shapes: one shape with an empty contour, still committed",
         {Object({})},
         {},
         true, {}, nullptr},
        {"several selected: only the first is copied",
         {Object({Shape({square})}), Object({Shape({triangle})})},
         {{squareV, true}},
         true, {}, nullptr},
        {"nothing selected: the host refuses after the new object was made",
         {},
         {},
         false, {}, "Ничего не выделено"},
    };
}

// The new object: the one the command added, committed or still pending.
const ObjectData* newObject(const HostModel& host, const std::vector<std::string>& before)
{
    // Returns the first id missing from the earlier list, so that list must be taken after the
    // source objects are added. Otherwise a source would pass for the new object.
    for (const auto& id : host.objectIds())
        if (std::find(before.begin(), before.end(), id) == before.end())
            return host.find(id);
    // Nothing was added; the caller has to check for this before it uses the pointer.
    return nullptr;
}

TEST(Area, CopiesEveryPartClosedIntoOneShapeOnTheParcelLayer)
{
    WindowsDir windows;
    windows.writeIni(kAreaIni);
    for (const auto& row : areaRows()) {
        SCOPED_TRACE(row.name);
        // A fresh host for each row lets the commit counts below be absolute numbers, not
        // differences.
        HostModel host;
        AddTestLayersAndStyles(host);
        const std::vector<std::string> selection = AddSelected(host, row.selected);
        const std::vector<std::string> before = host.objectIds();
        // These are copies by value, taken before the click, so the last check compares the host
        // with its earlier state and not with itself.
        std::vector<ObjectData> sources;
        for (const auto& id : selection)
            sources.push_back(*host.find(id));

        UiRecorder recorder;
        ScopedUi scoped(recorder);
        TForm1 form;
        form.SetApp(host.application());
        // Text that is no valid id is put in both fields first. The checks after the click then
        // show that the command replaces it with the ids from the ini and does not use what was
        // typed.
        form.Edit1->setText("typed layer");
        form.Edit2->setText("typed style");
        form.Button4->click();

        const ObjectData* made = newObject(host, before);
        // The lines below dereference the pointer, so a missing object has to end the test here,
        // along with the rows still to come.
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->layerId, kAreaLayer);
        ASSERT_EQ(made->shapes.size(), 1u);
        EXPECT_EQ(made->shapes[0].styleId, kAreaStyle);
        // When the host refuses, the new object exists but stays uncommitted. Its parts are not
        // compared in that case, only its layer, its style and its single shape.
        if (row.committed) {
            std::vector<CopiedPart> copy;
            for (const auto& part : made->shapes[0].parts)
                copy.push_back({part.vertices, part.closed});
            EXPECT_EQ(copy, row.copy);
            EXPECT_NE(host.findCommitted(made->id), nullptr);
            EXPECT_TRUE(host.pendingIds().empty());
            EXPECT_EQ(host.commitCount(), 1);
        } else {
            EXPECT_EQ(host.findCommitted(made->id), nullptr);
            EXPECT_EQ(host.commitCount(), 0);
        }
        EXPECT_EQ(MemoLines(form.Memo2), row.committed ? Lines{"Закончено"} : Lines{});
        const Lines report = MemoLines(form.Memo1);
        for (const char* line : row.reportHas)
            EXPECT_NE(std::find(report.begin(), report.end(), line), report.end()) << line;
        ExpectErrorBox(recorder, row.error);
        EXPECT_EQ(form.Edit1->text().toStdString(), kAreaLayer);
        EXPECT_EQ(form.Edit2->text().toStdString(), kAreaStyle);
        // The source objects are left as they were.
        for (const auto& source : sources)
            EXPECT_EQ(host.find(source.id)->shapes.size(), source.shapes.size());
    }
}

TEST(Area, CallsTheHostInItsOrder)
{
    WindowsDir windows;
    windows.writeIni(kAreaIni);
    HostModel host;
    AddTestLayersAndStyles(host);
    // One open part with one curved vertex makes each nested group of calls appear once, and lets
    // the log show the changes made on the way: convexity 0.25 is inserted as 0, and the part is
    // set closed.
    host.setSelection({host.add(Object({Shape({Part({{1, 2, 0.25}}, false)})}))});
    TForm1 form;
    form.SetApp(host.application());
    // Recording starts after SetApp, so that the setup calls do not mix with those of the click.
    host.startRecording();
    form.Button4->click();
    // The new object is made before the selection is read. This order explains why the table row
    // with nothing selected still finds an uncommitted object.
    const Lines expected = Join({
        NewObjectCalls("0001000B0001", "0001000B0002"),
        WayToSelectedObjectCalls("000000000001"),
        ShapeCountCalls(),
        ShapeItemCalls(0),
        StyleLineCalls(),
        PartCountCalls(),
        {"IVarkoContour.Insert(-1)"}, // a part of the copy for each part
        PartCalls(0),
        {VertexCall(0), "IVarkoContourPart.InsertVertex(-1, 1, 2, 0)"},
        {"IVarkoContourPart.SetClosed(-1)", "IVarkoMapObjects.UpdateChanges()"},
    });
    EXPECT_EQ(host.logLines(), expected);
}

TEST(Area, ASecondClickMakesASecondObject)
{
    WindowsDir windows;
    windows.writeIni(kAreaIni);
    HostModel host;
    AddTestLayersAndStyles(host);
    const std::string source = host.add(Object({Shape({Part({{1, 1, 0}, {2, 1, 0}, {2, 2, 0}})})}));
    host.setSelection({source});
    TForm1 form;
    form.SetApp(host.application());
    form.Button4->click();
    form.Button4->click();
    // One source and two copies.
    EXPECT_EQ(host.committedIds().size(), 3u);
    EXPECT_EQ(host.commitCount(), 2);
    EXPECT_EQ(MemoLines(form.Memo2), (Lines{"Закончено", "Закончено"}));
    // Both reports, one after the other.
    const Lines report = MemoLines(form.Memo1);
    // Five lines besides the three vertices make 8 per click, so two clicks give 16. The size has
    // to be certain before the iterators below step 8 lines in.
    ASSERT_EQ(report.size(), 16u);
    EXPECT_EQ(Lines(report.begin(), report.begin() + 8), Lines(report.begin() + 8, report.end()));
}

TEST(Area, TheReportEndIsInViewAfterTheCommand)
{
    WindowsDir windows;
    windows.writeIni(kAreaIni);
    HostModel host;
    AddTestLayersAndStyles(host);
    std::vector<Vertex> many;
    // Enough vertices to make the report taller than the memo; otherwise there would be nothing to
    // scroll.
    for (int i = 0; i < 60; ++i)
        many.push_back({double(i), double(i % 3), 0});
    host.setSelection({host.add(Object({Shape({Part(many)})}))});
    TForm1 form;
    form.SetApp(host.application());
    // The window must be shown and its events processed after the click, since the scroll position
    // depends on the laid-out size of the memo.
    form.show();
    form.Button4->click();
    QApplication::processEvents();
    // 60 vertices and the same five other lines as in a short report.
    EXPECT_EQ(MemoLineCount(form.Memo1), 65);
    EXPECT_GT(form.Memo1->verticalScrollBar()->value(), 0); // scrolled down from the top
    EXPECT_TRUE(form.Memo1->textCursor().atEnd());
    EXPECT_TRUE(form.Memo1->viewport()->rect().contains(form.Memo1->cursorRect()));
}

} // namespace
} // namespace korvel::test
