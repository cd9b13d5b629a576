/*
 * Checks the map model both as plain data and through the interfaces that application() hands out.
 * Measures, bounds and identifiers are tested with tables of values; a fixture then builds one
 * parcel, edits it through interface handles and compares the pending with the committed state on
 * the model's side. Edits stay pending until UpdateChanges commits them or discard() drops them,
 * and many expectations follow from that cycle. A parameterised suite pins the text and status of
 * refused calls, and the last tests cover the call log and injected failures.
 */
#include "HostModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <ostream>
#include <stdexcept>

namespace korvel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double pi = std::numbers::pi;
// Layers and styles are addressed by identifiers of the same twelve-digit form as objects; their
// readable names are given separately in SetUp.
constexpr const char* Layer = "000100095C18";
constexpr const char* Style = "000100095C1A";
constexpr const char* OtherStyle = "000100095C48";

// The vertices run counter-clockwise. `closed` only decides whether the side from (0,1) back to
// (0,0) counts, so the perimeter is 4 or 3.
PartData square(bool closed)
{
    return PartData{.vertices = {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, .closed = closed};
}

// ---------------------------------------------------------------- measures

struct MeasureCase {
    const char* name;
    PartData part;
    // Expected as a positive number whichever way the vertices run, so the clockwise rows carry
    // the same values as their counter-clockwise twins.
    double area;
    double perimeter;
};

// GoogleTest finds this overload by the argument's type and prints the row's name in place of its
// raw bytes.
void PrintTo(const MeasureCase& c, std::ostream* os) { *os << c.name; }

class Measures : public ::testing::TestWithParam<MeasureCase> {};

TEST_P(Measures, AreaAndPerimeter)
{
    const auto& c = GetParam();
    // The tolerance is there for the arcs, whose results in pi and tangents are not exact in
    // floating point.
    EXPECT_NEAR(PartArea(c.part), c.area, 1e-12);
    EXPECT_NEAR(PartPerimeter(c.part), c.perimeter, 1e-12);
}

// A bulge is the tangent of a quarter of the arc's angle. A quarter circle spans pi/2, which gives
// tan(pi/8), about 0.414, and a half circle gives 1.
const double quarterBulge = std::tan(pi / 8);

// A vertex's third number bulges the side that leaves it, and a positive one bends to the right of
// the direction of travel. On the counter-clockwise square that is outward: the bottom side
// becomes a half circle of radius 0.5, which adds pi/8 to the area and swaps a length of 1 for
// pi/2, giving 1 + pi/8 and 3 + pi/2. The last vertex's bulge belongs to the closing side, so it
// counts for closed parts only. Area is taken as if the part were closed, even when it is open.
INSTANTIATE_TEST_SUITE_P(
    Parts, Measures,
    ::testing::Values(
        MeasureCase{"UnitSquareClosed", square(true), 1, 4},
        MeasureCase{"UnitSquareOpenKeepsAreaLosesClosingSide", square(false), 1, 3},
        MeasureCase{"UnitSquareClockwise",
                    PartData{.vertices = {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, .closed = true}, 1, 4},
        MeasureCase{"HalfCircleBulgeOneClosed",
                    PartData{.vertices = {{0, 0, 1}, {2, 0}}, .closed = true}, pi / 2, pi + 2},
        MeasureCase{"HalfCircleBulgeOneOpen", PartData{.vertices = {{0, 0, 1}, {2, 0}}}, pi / 2, pi},
        MeasureCase{"HalfCircleNegativeBulge",
                    PartData{.vertices = {{0, 0, -1}, {2, 0}}, .closed = true}, pi / 2, pi + 2},
        MeasureCase{"SquareBulgingOutward",
                    PartData{.vertices = {{0, 0, 1}, {1, 0}, {1, 1}, {0, 1}}, .closed = true},
                    1 + pi / 8, 3 + pi / 2},
        MeasureCase{"SquareBulgingInward",
                    PartData{.vertices = {{0, 0, -1}, {1, 0}, {1, 1}, {0, 1}}, .closed = true},
                    1 - pi / 8, 3 + pi / 2},
        MeasureCase{"ClockwiseSquareBulgingOutward",
                    PartData{.vertices = {{0, 0, -1}, {0, 1}, {1, 1}, {1, 0}}, .closed = true},
                    1 + pi / 8, 3 + pi / 2},
        MeasureCase{"ClosingArcOfClosedPart",
                    PartData{.vertices = {{0, 0}, {1, 0}, {1, 1}, {0, 1, 1}}, .closed = true},
                    1 + pi / 8, 3 + pi / 2},
        MeasureCase{"LastConvexityOfOpenPartIgnored",
                    PartData{.vertices = {{0, 0}, {1, 0}, {1, 1}, {0, 1, 1}}}, 1, 3},
        MeasureCase{"QuarterDisc",
                    PartData{.vertices = {{1, 0, quarterBulge}, {0, 1}, {0, 0}}, .closed = true},
                    pi / 4, pi / 2 + 2},
        MeasureCase{"NoVertices", PartData{}, 0, 0},
        MeasureCase{"OneVertex", PartData{.vertices = {{5, 5}}, .closed = true}, 0, 0},
        MeasureCase{"CoincidentVerticesWithBulge",
                    PartData{.vertices = {{3, 3, 1}, {3, 3}}, .closed = true}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ObjectBounds, SpansEveryVertexOfEveryShape)
{
    // The extremes are split between the shapes: x2 = 5 and y1 = -1 come from the first, x1 = -4
    // and y2 = 7 from the second. Looking at one shape only would fail.
    ObjectData o{.shapes = {ShapeData{.parts = {PartData{.vertices = {{2, -1}, {5, 3}}}}},
                            ShapeData{.parts = {PartData{.vertices = {{-4, 7}}}, PartData{}}}}};
    const Bounds b = ObjectBounds(o);
    EXPECT_EQ(b.x1, -4);
    EXPECT_EQ(b.y1, -1);
    EXPECT_EQ(b.x2, 5);
    EXPECT_EQ(b.y2, 7);
    // Without a vertex there is no extent, and the bounds come back as zeros instead of the
    // starting limits of a search.
    const Bounds none = ObjectBounds(ObjectData{});
    EXPECT_EQ(none.x1, 0);
    EXPECT_EQ(none.x2, 0);
}

TEST(ObjectIds, FormatAndParse)
{
    struct Case {
        std::string text;
        // nullopt marks a text that must be refused: lower-case digits, eleven or thirteen digits,
        // a letter past F, or nothing at all.
        std::optional<uint64_t> number;
    };
    const Case cases[] = {
        {"000000000001", 1},
        {"000100095C18", 0x000100095C18},
        {"FFFFFFFFFFFF", 0xFFFFFFFFFFFF},
        {"000100095c18", std::nullopt},
        {"00000000001", std::nullopt},
        {"0000000000001", std::nullopt},
        {"00000000000G", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseObjectId(c.text), c.number);
        // Only valid texts have a number to format. The way back shows that leading zeros are
        // restored: 1 becomes "000000000001".
        if (c.number) {
            EXPECT_EQ(FormatObjectId(*c.number), c.text);
        }
    }
}

// ---------------------------------------------------------------- the model through its interfaces

class HostModelTest : public ::testing::Test {
protected:
    // Layers and styles come first because add() refuses an object that names an unknown one. The
    // parcel is a closed right triangle with legs of 20 and 30, and its number "28" is the
    // committed value that later tests compare with.
    void SetUp() override
    {
        map.addLayer(Layer, "Участки");
        map.addStyle(Style, "Граница участка");
        map.addStyle(OtherStyle, "Подпись");
        parcel = map.add(ObjectData{
            .id = "000000000010",
            .layerId = Layer,
            .shapes = {ShapeData{.styleId = Style,
                                 .parts = {PartData{.vertices = {{10, 20}, {30, 20}, {30, 50}},
                                                    .closed = true}}}}});
        map.setText(parcel, "Участки", "Номер", "28");
        app = map.application();
        objects = app->ActiveDb()->MapObjects();
    }

    // Walks down from the object on each call, so the handle reflects the model as it is now.
    ComPtr<IVarkoContourPart> firstPart(const std::string& id)
    {
        return objects->GetObject(id)->Shapes()->Item(0)->Contour()->Item(0);
    }

    // Reads back through the interface, so a test sees what a client would see. GetVertex fills
    // its last three arguments.
    std::vector<Vertex> vertices(const ComPtr<IVarkoContourPart>& part)
    {
        std::vector<Vertex> r;
        for (int32_t i = 0; i < part->VertexCount(); ++i) {
            Vertex v;
            part->GetVertex(i, v.x, v.y, v.convexity);
            r.push_back(v);
        }
        return r;
    }

    // Declared before the interface pointers and therefore destroyed after them, so they are
    // released while the model still exists.
    HostModel map;
    std::string parcel;
    ComPtr<IVarkoApplication> app;
    ComPtr<IVarkoMapObjects> objects;
};

TEST_F(HostModelTest, ReadsTheBuiltObject)
{
    auto object = objects->GetObject(parcel);
    EXPECT_EQ(object->X1(), 10);
    EXPECT_EQ(object->Y1(), 20);
    EXPECT_EQ(object->X2(), 30);
    EXPECT_EQ(object->Y2(), 50);
    auto shape = object->Shapes()->Item(0);
    EXPECT_EQ(shape->Style()->Name(), "Граница участка");
    EXPECT_EQ(shape->HasContour(), VARIANT_TRUE);
    auto part = shape->Contour()->Item(0);
    EXPECT_EQ(part->Closed(), VARIANT_TRUE);
    EXPECT_THAT(vertices(part), ElementsAre(Vertex{10, 20}, Vertex{30, 20}, Vertex{30, 50}));
    // Half of 20 times 30. The perimeter includes the closing side, the hypotenuse, because the
    // part is closed.
    EXPECT_DOUBLE_EQ(part->Area(), 300);
    EXPECT_DOUBLE_EQ(part->Perimeter(), 20 + 30 + std::hypot(20, 30));
    EXPECT_EQ(object->SemData()->GetText("Участки", "Номер", 0), "28");
}

TEST_F(HostModelTest, NewObjectsAreNumberedPastTheHighestIdentifier)
{
    EXPECT_EQ(objects->AddObject(Layer)->Shapes()->Count(), 0);
    // The parcel ends in 10, so the next object gets 11, counted in hexadecimal.
    EXPECT_THAT(map.objectIds(), ElementsAre("000000000010", "000000000011"));
    // Sets the very number that the next object receives, not the one before it.
    map.setNextId(0x000100095C00);
    objects->AddObject(Layer);
    EXPECT_EQ(map.objectIds().back(), "000100095C00");
    // An object added directly without an identifier draws from the same counter as AddObject.
    EXPECT_EQ(map.add(ObjectData{.layerId = Layer}), "000100095C01");
}

TEST_F(HostModelTest, ShapesAreAlwaysInsertedFirst)
{
    // The index plays no part here: an append (-1) and a position past the end (7) put the shape
    // first as well, and neither is refused.
    for (int32_t index : {0, 1, -1, 7}) {
        SCOPED_TRACE(index);
        auto shapes = objects->GetObject(parcel)->Shapes();
        auto old = shapes->Item(0);
        auto inserted = shapes->Insert(index, OtherStyle);
        EXPECT_EQ(shapes->Item(0)->Style()->Name(), "Подпись");
        EXPECT_EQ(shapes->Item(0)->Contour()->Count(), 0);
        // A handle keeps to its own shape when inserts move it along.
        EXPECT_EQ(inserted->Contour()->Count(), 0);
        // Takes the pending insert back, so each round starts again from the parcel's single
        // shape.
        map.discard();
        EXPECT_EQ(shapes->Count(), 1);
        // `old` was taken at index 0, moved to 1 by the insert and is back at 0 now, and it still
        // names the same shape.
        EXPECT_EQ(old->Style()->Name(), "Граница участка");
    }
}

// The same table runs against vertices and against parts, since both share one index rule: -1
// appends, and an index equal to the count does too.
TEST_F(HostModelTest, PartsAndVerticesInsertBeforeTheIndexOrAppend)
{
    // Three elements marked 1, 2, 3; the inserted one is marked 9.
    struct Case {
        int32_t index;
        std::vector<double> marks;
    };
    const Case cases[] = {
        {-1, {1, 2, 3, 9}},
        {0, {9, 1, 2, 3}},
        {1, {1, 9, 2, 3}},
        {3, {1, 2, 3, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // A fresh object for each row, so inserts of earlier rows do not shift the positions.
        auto contour = objects->AddObject(Layer)->Shapes()->Insert(0, Style)->Contour();
        auto part = contour->Insert(-1);
        for (double x : {1, 2, 3})
            part->InsertVertex(-1, x, 0, 0);
        // The convexity of 0.5 sets the new vertex apart from its neighbours, which have 0, and
        // shows that it travels with the mark.
        part->InsertVertex(c.index, 9, 0, 0.5);
        std::vector<double> vertexMarks;
        for (const auto& v : vertices(part))
            vertexMarks.push_back(v.x);
        EXPECT_EQ(vertexMarks, c.marks);
        // -1 has put the vertex at the end, behind three others, which is position 3; otherwise it
        // sits at the index given.
        EXPECT_EQ(vertices(part)[c.index == -1 ? 3 : c.index].convexity, 0.5);

        auto parts = objects->AddObject(Layer)->Shapes()->Insert(0, Style)->Contour();
        for (double x : {1, 2, 3})
            parts->Insert(-1)->InsertVertex(-1, x, 0, 0);
        // A part has no value of its own to compare, so its mark is the x of its only vertex.
        parts->Insert(c.index)->InsertVertex(-1, 9, 0, 0);
        std::vector<double> partMarks;
        for (int32_t i = 0; i < parts->Count(); ++i)
            partMarks.push_back(vertices(parts->Item(i)).at(0).x);
        EXPECT_EQ(partMarks, c.marks);
    }
}

TEST_F(HostModelTest, ClosedFlagTakesAnyNonZeroAsTrue)
{
    auto part = firstPart(parcel);
    // The parcel starts closed, so the first write already has to change something. 1 is not
    // VARIANT_TRUE, yet it must read back as VARIANT_TRUE.
    for (VariantBool written : {VARIANT_FALSE, VARIANT_TRUE, VariantBool(1), VariantBool(0)}) {
        part->SetClosed(written);
        EXPECT_EQ(part->Closed(), written ? VARIANT_TRUE : VARIANT_FALSE) << written;
    }
}

TEST_F(HostModelTest, SemanticValuesTextOrNumber)
{
    struct Case {
        const char* field;
        Variant value;
        std::string text;
        // Numbers are stored as double whatever type they came in: the int32_t 7 is kept as 7.0
        // but still reads as "7".
        Variant stored;
    };
    const Case cases[] = {
        {"Имя", Variant("Иванов"), "Иванов", Variant("Иванов")},
        {"X", Variant(6543210.5), "6543210.5", Variant(6543210.5)},
        {"Y", Variant(5e-5), "5e-05", Variant(5e-5)},
        {"N", Variant(int32_t(7)), "7", Variant(7.0)},
    };
    auto sem = objects->GetObject(parcel)->SemData();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // Nothing is committed in this test; GetText and find() both see the pending value.
        sem->SetValue("Точки", c.field, c.value, 0);
        EXPECT_EQ(sem->GetText("Точки", c.field, 0), c.text);
        // A value is keyed by table, field and row, and the row is 0 throughout.
        EXPECT_EQ(map.find(parcel)->semantics.at(SemKey{"Точки", c.field, 0}), c.stored);
    }
}

TEST_F(HostModelTest, LinkedObjectsAreListed)
{
    const std::string a = map.add(ObjectData{.layerId = Layer});
    const std::string b = map.add(ObjectData{.layerId = Layer});
    // b was added after a and has the higher identifier, so listing it first shows that the given
    // order is kept and not sorted.
    map.setLinked(parcel, {b, a});
    auto linked = objects->GetObject(parcel)->LinkedObjects();
    ASSERT_EQ(linked->Count(), 2);
    EXPECT_EQ(linked->Id(0), b);
    EXPECT_EQ(linked->Id(1), a);
}

// Follows two edits, a new object and a changed value, through pending, committed and discarded,
// looking at both sides of the model at each stage.
TEST_F(HostModelTest, EditsStayPendingUntilUpdateChanges)
{
    auto added = objects->AddObject(Layer);
    auto part = added->Shapes()->Insert(0, Style)->Contour()->Insert(-1);
    part->InsertVertex(-1, 1, 2, 0);
    objects->GetObject(parcel)->SemData()->SetValue("Участки", "Номер", Variant("29"), 0);
    // The newest object is the last one listed, which is how the test learns the identifier that
    // AddObject chose.
    const std::string id = map.objectIds().back();

    EXPECT_THAT(map.pendingIds(), ElementsAre(parcel, id));
    // A new object has no committed version at all, while the changed parcel still shows its old
    // "28" there.
    EXPECT_EQ(map.findCommitted(id), nullptr);
    EXPECT_EQ(map.findCommitted(parcel)->semantics.at(SemKey{"Участки", "Номер", 0}), Variant("28"));
    EXPECT_EQ(objects->GetObject(id)->X1(), 1); // reads see pending edits

    objects->UpdateChanges();
    EXPECT_THAT(map.pendingIds(), IsEmpty());
    EXPECT_EQ(map.commitCount(), 1);
    ASSERT_NE(map.findCommitted(id), nullptr);
    // The expected vertex leaves its convexity at the default, which matches the 0 that was
    // inserted.
    EXPECT_EQ(map.findCommitted(id)->shapes.at(0).parts.at(0).vertices, (std::vector<Vertex>{{1, 2}}));
    EXPECT_EQ(map.findCommitted(parcel)->semantics.at(SemKey{"Участки", "Номер", 0}), Variant("29"));

    // Edits after the commit are pending again, and a discard drops only those.
    part->InsertVertex(-1, 3, 4, 0);
    auto dropped = objects->AddObject(Layer);
    const std::string droppedId = map.objectIds().back();
    map.discard();
    // The part handle dates from before the commit and still works. The vertex at (3, 4) is gone,
    // and the committed one at (1, 2) stays.
    EXPECT_EQ(part->VertexCount(), 1);
    EXPECT_EQ(map.find(droppedId), nullptr);
    // The handle itself outlives the object; it is the next call through it that fails.
    EXPECT_THROW(dropped->Shapes(), OleError);
    EXPECT_THAT(map.committedIds(), ElementsAre(parcel, id));
}

// The persist callback can veto a commit by throwing, so it has to run before the committed state
// changes and before listeners hear of it.
TEST_F(HostModelTest, CommitHandsChangesToPersistFirst)
{
    std::vector<std::string> persisted;
    std::vector<std::string> announced;
    bool failPersist = true;
    map.setPersist([&](const std::vector<const ObjectData*>& changed) {
        if (failPersist)
            throw std::runtime_error("disk full");
        // The callback is given the objects in their edited state: the parcel shows two shapes
        // here while its committed version still has one.
        for (const auto* o : changed)
            persisted.push_back(o->id + ":" + std::to_string(o->shapes.size()));
    });
    map.addCommitListener([&](const std::vector<std::string>& ids) { announced = ids; });

    objects->GetObject(parcel)->Shapes()->Insert(0, OtherStyle);
    try {
        objects->UpdateChanges();
        FAIL() << "a failing store must fail UpdateChanges";
    } catch (const OleError& e) {
        // The text of the callback's exception reaches the client behind a fixed prefix.
        EXPECT_STREQ(e.what(), "Изменения не сохранены: disk full");
    }
    // After the failure the edit is still pending, the committed parcel keeps its single shape,
    // and no identifiers were announced.
    EXPECT_THAT(map.pendingIds(), ElementsAre(parcel));
    EXPECT_EQ(map.findCommitted(parcel)->shapes.size(), 1u);
    EXPECT_THAT(announced, IsEmpty());

    failPersist = false;
    // The second attempt succeeds without repeating the edit, because the failed one left it in
    // place.
    objects->UpdateChanges();
    EXPECT_THAT(persisted, ElementsAre(parcel + ":2"));
    EXPECT_THAT(announced, ElementsAre(parcel));
    EXPECT_EQ(map.findCommitted(parcel)->shapes.size(), 2u);
}

// ---------------------------------------------------------------- refusals

struct Refusal {
    const char* name;
    // Gets the model besides the application because some rows have to set a selection or discard
    // changes before the call that is refused.
    std::function<void(HostModel&, IVarkoApplication&)> call;
    // Compared in full, so a change to the model's wording, index or range has to be repeated in
    // the row.
    std::string description;
    HRESULT status;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<Refusal> {};

// Each row runs against a new model with one object: shape 0 has a single open part of three
// vertices, and shape 1 has no contour. The ranges in the expected texts follow from these counts.
TEST_P(Refusals, NameWhatWasWrong)
{
    HostModel map;
    map.addLayer(Layer, "Участки");
    map.addStyle(Style, "Граница участка");
    map.add(ObjectData{.id = "000000000001",
                       .layerId = Layer,
                       .shapes = {ShapeData{.styleId = Style,
                                            .parts = {PartData{.vertices = {{0, 0}, {1, 0}, {1, 1}}}}},
                                  ShapeData{.styleId = Style, .hasContour = false}}});
    // Started after building, so the log holds nothing but the row's own calls and its last entry
    // is the refused one.
    map.startRecording();
    auto app = map.application();
    try {
        GetParam().call(map, *app);
        // Reached only when the call went through; it ends the test before the checks on the log.
        FAIL() << "no refusal";
    } catch (const OleError& e) {
        EXPECT_EQ(e.description(), GetParam().description);
        EXPECT_EQ(e.status(), GetParam().status);
    }
    ASSERT_FALSE(map.log().empty());
    // A refused call is logged like any other, with its failure marked.
    EXPECT_TRUE(map.log().back().failed);
}

// Looks the object up by the fixed identifier that the test body gives it, so it works only with a
// model built that way.
ComPtr<IVarkoMapObject> first(IVarkoApplication& app)
{
    return app.ActiveDb()->MapObjects()->GetObject("000000000001");
}

ComPtr<IVarkoContourPart> firstPartOf(IVarkoApplication& app)
{
    return first(app)->Shapes()->Item(0)->Contour()->Item(0);
}

// With two shapes the valid indexes are 0..1. Inserting allows one position more and -1 for
// appending: one part gives -1..1, and three vertices give -1..3. Unknown names and blank keys are
// E_INVALIDARG, an index out of range is DISP_E_BADINDEX, and a contour or value that does not
// exist is E_FAIL.
INSTANTIATE_TEST_SUITE_P(
    HostModel, Refusals,
    ::testing::Values(
        Refusal{"UnknownObject",
                [](HostModel&, IVarkoApplication& app) { app.ActiveDb()->MapObjects()->GetObject("00000000FFFF"); },
                "Объект «00000000FFFF» не найден", E_INVALIDARG},
        Refusal{"UnknownLayer",
                [](HostModel&, IVarkoApplication& app) { app.ActiveDb()->MapObjects()->AddObject(" "); },
                "Слой « » не найден", E_INVALIDARG},
        Refusal{"UnknownStyle",
                [](HostModel&, IVarkoApplication& app) { first(app)->Shapes()->Insert(0, "000100095C99"); },
                "Стиль «000100095C99» не найден", E_INVALIDARG},
        Refusal{"EmptySelection", [](HostModel&, IVarkoApplication& app) { app.Selection()->Ids(0); },
                "Ничего не выделено: нет выделенного объекта с индексом 0", DISP_E_BADINDEX},
        Refusal{"SelectionIndexPastEnd",
                [](HostModel& map, IVarkoApplication& app) {
                    // The second identifier has no object behind it. Only the length of the list
                    // matters here: two entries make 0..1 valid and 2 the first index to be
                    // refused.
                    map.setSelection({"000000000001", "000000000002"});
                    app.Selection()->Ids(2);
                },
                "Выделение: индекс 2 вне диапазона (допустимо 0..1)", DISP_E_BADINDEX},
        Refusal{"ShapeIndex", [](HostModel&, IVarkoApplication& app) { first(app)->Shapes()->Item(2); },
                "Формы объекта «000000000001»: индекс 2 вне диапазона (допустимо 0..1)", DISP_E_BADINDEX},
        Refusal{"PartIndex",
                [](HostModel&, IVarkoApplication& app) { first(app)->Shapes()->Item(0)->Contour()->Item(-1); },
                "Контур: форма 0 объекта «000000000001»: индекс -1 вне диапазона (допустимо 0..0)",
                DISP_E_BADINDEX},
        Refusal{"PartInsertIndex",
                [](HostModel&, IVarkoApplication& app) { first(app)->Shapes()->Item(0)->Contour()->Insert(2); },
                "Контур: форма 0 объекта «000000000001»: индекс вставки 2 вне диапазона (допустимо -1..1)",
                DISP_E_BADINDEX},
        Refusal{"VertexIndex",
                [](HostModel&, IVarkoApplication& app) {
                    double x, y, c;
                    // Index 3 is one past the last of the three vertices. The variables only
                    // satisfy the signature, and the test does not look at them.
                    firstPartOf(app)->GetVertex(3, x, y, c);
                },
                "Вершины части 0, форма 0 объекта «000000000001»: индекс 3 вне диапазона (допустимо 0..2)",
                DISP_E_BADINDEX},
        Refusal{"VertexInsertIndex",
                [](HostModel&, IVarkoApplication& app) { firstPartOf(app)->InsertVertex(-2, 0, 0, 0); },
                "Вершины части 0, форма 0 объекта «000000000001»: индекс вставки -2 вне диапазона (допустимо -1..3)",
                DISP_E_BADINDEX},
        Refusal{"ShapeWithoutContour",
                [](HostModel&, IVarkoApplication& app) { first(app)->Shapes()->Item(1)->Contour(); },
                "У формы 1 объекта «000000000001» нет контура", E_FAIL},
        Refusal{"NoLinkedObjects", [](HostModel&, IVarkoApplication& app) { first(app)->LinkedObjects()->Id(0); },
                "Связанные объекты объекта «000000000001»: индекс 0 вне диапазона (список пуст)",
                DISP_E_BADINDEX},
        Refusal{"MissingSemanticValue",
                [](HostModel&, IVarkoApplication& app) { first(app)->SemData()->GetText("Участки", "Номер", 0); },
                "Объект «000000000001»: нет значения поля «Номер» таблицы «Участки» в строке 0", E_FAIL},
        Refusal{"BlankSemanticTable",
                [](HostModel&, IVarkoApplication& app) { first(app)->SemData()->SetValue(" ", "Номер", Variant("1"), 0); },
                "Объект «000000000001»: пустое имя таблицы или поля семантики (« », «Номер»)", E_INVALIDARG},
        Refusal{"EmptySemanticValue",
                [](HostModel&, IVarkoApplication& app) { first(app)->SemData()->SetValue("Участки", "Номер", Variant(), 0); },
                "Объект «000000000001»: значение поля «Номер» таблицы «Участки» должно быть текстом или числом, а не <empty>",
                DISP_E_TYPEMISMATCH},
        Refusal{"DiscardedObject",
                [](HostModel& map, IVarkoApplication& app) {
                    // Takes number 2, since the model already has object 1. Discarding removes the
                    // object, and the call through the leftover handle then names it as not found.
                    auto added = app.ActiveDb()->MapObjects()->AddObject(Layer);
                    map.discard();
                    added->X1();
                },
                "Объект «000000000002» не найден", E_INVALIDARG},
        Refusal{"DiscardedPart",
                [](HostModel& map, IVarkoApplication& app) {
                    // Here the object itself survives the discard and only its new part is gone,
                    // so both the text and the status differ from those of a missing object.
                    auto part = first(app)->Shapes()->Item(0)->Contour()->Insert(-1);
                    map.discard();
                    part->VertexCount();
                },
                "Часть контура объекта «000000000001» больше не существует", E_UNEXPECTED}),
    [](const auto& info) { return std::string(info.param.name); });

// Building the model directly reports errors as std::invalid_argument with an English text, unlike
// the interface calls, which throw OleError.
TEST(HostModelBuilding, RefusesBadIdentifiersLayersAndStyles)
{
    HostModel map;
    map.addLayer(Layer, "Участки");
    map.addStyle(Style, "Граница участка");
    // Takes the identifier that the TakenId row tries to use again.
    map.add(ObjectData{.id = "000000000001", .layerId = Layer});
    struct Case {
        const char* name;
        ObjectData object;
        std::string message;
    };
    const Case cases[] = {
        {"LowerCaseId", ObjectData{.id = "00000000000a", .layerId = Layer},
         "map object id '00000000000a' is not twelve upper-case hexadecimal digits"},
        {"TakenId", ObjectData{.id = "000000000001", .layerId = Layer},
         "map object 000000000001 exists already"},
        {"UnknownLayer", ObjectData{.id = "000000000002", .layerId = "X"},
         "map object 000000000002: unknown layer 'X'"},
        {"UnknownStyle",
         ObjectData{.id = "000000000002", .layerId = Layer, .shapes = {ShapeData{.styleId = "S"}}},
         "map object 000000000002: unknown style 'S'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            map.add(c.object);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // A refused object leaves no trace: only the one from the start is listed.
    EXPECT_THAT(map.objectIds(), ElementsAre("000000000001"));
    // Values can be set only on an object that exists.
    EXPECT_THROW(map.setText("000000000009", "T", "F", "x"), std::invalid_argument);
}

// ---------------------------------------------------------------- recorder and failures

TEST_F(HostModelTest, RecorderLogsEveryCallInOrder)
{
    map.setSelection({parcel});
    map.setLinked(parcel, {}); // building is not logged
    map.startRecording();

    auto selection = app->Selection();
    selection->Count();
    auto id = selection->Ids(0);
    auto object = app->ActiveDb()->MapObjects()->GetObject(id);
    auto part = object->Shapes()->Item(0)->Contour()->Item(0);
    double x, y, c;
    // Gives x = 10 and y = 20, which is why the later insert is logged with 10.5 and 20. Output
    // arguments do not appear in the log; the entry reads GetVertex(0).
    part->GetVertex(0, x, y, c);
    // `objects` was fetched in SetUp, before recording began, so no ActiveDb or MapObjects entry
    // comes before this one.
    auto added = objects->AddObject(Layer);
    added->Shapes()->Insert(0, Style)->Contour()->Insert(-1)->InsertVertex(-1, x + 0.5, y, 0);
    added->SemData()->SetValue("Точки", "X", Variant(x + 0.5), 0);
    added->SemData()->SetValue("Точки", "Имя", Variant("Б"), 0);
    // A deliberate refusal in the middle of the session, to show that it is logged in its place
    // and that recording goes on after it.
    EXPECT_THROW(object->SemData()->GetText("Точки", "Имя", 0), OleError);
    objects->UpdateChanges();
    map.stopRecording();
    // Made after recording stopped, so it must not appear; the list below ends with UpdateChanges.
    selection->Count();

    EXPECT_THAT(map.logLines(),
                ElementsAre("IVarkoApplication.Selection()", "IVarkoSelection.Count()",
                            "IVarkoSelection.Ids(0)", "IVarkoApplication.ActiveDb()",
                            "IVarkoDb.MapObjects()", "IVarkoMapObjects.GetObject('000000000010')",
                            "IVarkoMapObject.Shapes()", "IVarkoShapes.Item(0)", "IVarkoShape.Contour()",
                            "IVarkoContour.Item(0)", "IVarkoContourPart.GetVertex(0)",
                            "IVarkoMapObjects.AddObject('000100095C18')", "IVarkoMapObject.Shapes()",
                            "IVarkoShapes.Insert(0, '000100095C1A')", "IVarkoShape.Contour()",
                            "IVarkoContour.Insert(-1)", "IVarkoContourPart.InsertVertex(-1, 10.5, 20, 0)",
                            "IVarkoMapObject.SemData()", "IVarkoSemData.SetValue('Точки', 'X', 10.5, 0)",
                            "IVarkoMapObject.SemData()", "IVarkoSemData.SetValue('Точки', 'Имя', 'Б', 0)",
                            "IVarkoMapObject.SemData()", "IVarkoSemData.GetText('Точки', 'Имя', 0)",
                            "IVarkoMapObjects.UpdateChanges()"));
    const auto& log = map.log();
    // Entries carry the object they concern. For AddObject that is the new object's identifier,
    // which is not among its arguments, and a call on a part deep inside it still names its
    // object. A call on the selection concerns no object and leaves the field empty.
    EXPECT_EQ(log[5].objectId, parcel);
    EXPECT_EQ(log[11].objectId, "000000000011");
    EXPECT_EQ(log[16].objectId, "000000000011");
    EXPECT_EQ(log[1].objectId, "");
    // Entry 22, counted from 0, is the GetText that was refused above; the other entries must be
    // marked as successful.
    for (size_t i = 0; i < log.size(); ++i)
        EXPECT_EQ(log[i].failed, i == 22) << log[i].text();

    map.clearLog();
    EXPECT_THAT(map.log(), IsEmpty());
}

TEST_F(HostModelTest, InjectedFailures)
{
    // A second object with the same field, so a failure tied to one identifier can be told from
    // one that hits the member on whichever object.
    const std::string other = map.add(ObjectData{.layerId = Layer});
    map.setText(other, "Участки", "Номер", "29");
    struct Case {
        const char* name;
        // A failure without objectId matches calls on either object, and one without nth hits
        // every match. With nth = 2 it strikes once: the second GetText fails, and the third and
        // fourth succeed.
        InjectedFailure failure;
        std::vector<bool> fails; // of four GetText calls: parcel, other, parcel, other
    };
    const Case cases[] = {
        {"EveryCallOnOneObject", {.call = "IVarkoSemData.GetText", .objectId = other}, {false, true, false, true}},
        {"SecondCallOfTheMember", {.call = "IVarkoSemData.GetText", .nth = 2}, {false, true, false, false}},
        {"ThirdCallOnOneObjectNeverComes", {.call = "IVarkoSemData.GetText", .objectId = parcel, .nth = 3},
         {false, false, false, false}},
        {"OtherMemberOnly", {.call = "IVarkoSemData.SetValue"}, {false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's failure. Counting for nth starts at the injection: the parcel
        // has been read four times before the third row, yet that row's third call never comes.
        map.clearFailures();
        map.injectFailure(c.failure);
        std::vector<bool> fails;
        for (const auto& id : {parcel, other, parcel, other}) {
            try {
                objects->GetObject(id)->SemData()->GetText("Участки", "Номер", 0);
                fails.push_back(false);
            } catch (const OleError& e) {
                // The text used when the injected failure brings no description of its own.
                EXPECT_EQ(e.description(), "Отказ хоста");
                fails.push_back(true);
            }
        }
        EXPECT_EQ(fails, c.fails);
    }
    map.clearFailures();
    // Both the description and the status can be replaced, and they reach the client unchanged.
    map.injectFailure({.call = "IVarkoMapObjects.UpdateChanges", .description = "Нет места", .status = E_UNEXPECTED});
    objects->AddObject(Layer);
    try {
        objects->UpdateChanges();
        FAIL();
    } catch (const OleError& e) {
        EXPECT_EQ(e.description(), "Нет места");
        EXPECT_EQ(e.status(), E_UNEXPECTED);
    }
    // The failed commit leaves the new object pending. It is the only one, because objects and
    // texts set up directly on the model count as committed at once.
    EXPECT_EQ(map.pendingIds().size(), 1u);
}

} // namespace
} // namespace korvel
