// The way to the selected object and the walk: report lines, where the
// actions run, what the indices hold afterwards and the host calls made.

#include "WindowTestSupport.h"

namespace korvel::test {
namespace {

using Lines = std::vector<std::string>;

struct WalkRow {
    const char* name;
    ObjectData object;
    bool commaLocale;
    Lines memo1; // report lines with the actions' marks between them
    int32_t shapeIndex, partIndex, vertexIndex; // after the walk; 7, 8, 9 before
};

// Each action leaves a mark in Memo1, so the transcript shows where it ran.
WalkActions markingActions(TForm1& form)
{
    auto mark = [&form](const char* what, int depth) {
        const WorkingState& s = State();
        std::string text = std::string("<") + what + " " + std::to_string(s.shapeIndex);
        if (depth > 1)
            text += "/" + std::to_string(s.partIndex);
        if (depth > 2)
            text += "/" + std::to_string(s.vertexIndex);
        AppendLine(form.Memo1, text + ">");
    };
    return {[=] { mark("shape", 1); }, [=] { mark("part", 2); }, [=] { mark("vertex", 3); },
            [=] { mark("end", 2); }};
}

const std::string kStyleLine = "ShapeStyleName: Граница участка";

std::vector<WalkRow> walkRows()
{
    const auto square = Part({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    return {
        {"no shapes", Object({}), false, {}, 7, 8, 9},
        {"shape without contour",
         Object({ShapeWithoutContour()}),
         false,
         {"<shape 0>", kStyleLine},
         1, 8, 9},
        {"part without vertices",
         Object({Shape({Part({}, false)})}),
         false,
         {"<shape 0>", kStyleLine, "<part 0/0>", "  Part 0", "  Эта часть контура разомкнута.",
          "  Площадь: 0 мм.", "  Периметр: 0 мм.", "<end 0/0>"},
         1, 1, 9},
        {"two shapes of two parts",
         Object({Shape({square, Part({{0, 0, 0}, {2, 0, 0}, {2, 3, 0}}, false)}),
                 Shape({Part({{5, 5, 0}}), Part({})}, kPointStyle)}),
         false,
         {"<shape 0>", kStyleLine,
          "<part 0/0>", "  Part 0", "  Эта часть контура замкнута.", "  Площадь: 1 мм.",
          "  Периметр: 4 мм.",
          "    Vertex 0: x = 0, y = 0, convexity = 0", "<vertex 0/0/0>",
          "    Vertex 1: x = 1, y = 0, convexity = 0", "<vertex 0/0/1>",
          "    Vertex 2: x = 1, y = 1, convexity = 0", "<vertex 0/0/2>",
          "    Vertex 3: x = 0, y = 1, convexity = 0", "<vertex 0/0/3>", "<end 0/0>",
          "<part 0/1>", "  Part 1", "  Эта часть контура разомкнута.", "  Площадь: 3 мм.",
          "  Периметр: 5 мм.",
          "    Vertex 0: x = 0, y = 0, convexity = 0", "<vertex 0/1/0>",
          "    Vertex 1: x = 2, y = 0, convexity = 0", "<vertex 0/1/1>",
          "    Vertex 2: x = 2, y = 3, convexity = 0", "<vertex 0/1/2>", "<end 0/1>",
          "<shape 1>", "ShapeStyleName: Точка",
          "<part 1/0>", "  Part 0", "  Эта часть контура замкнута.", "  Площадь: 0 мм.",
          "  Периметр: 0 мм.",
          "    Vertex 0: x = 5, y = 5, convexity = 0", "<vertex 1/0/0>", "<end 1/0>",
          "<part 1/1>", "  Part 1", "  Эта часть контура замкнута.", "  Площадь: 0 мм.",
          "  Периметр: 0 мм.", "<end 1/1>"},
         2, 2, 1},
        {"large and small coordinates, period",
         Object({Shape({Part({{6543210.5, 0.00005, 0}})})}),
         false,
         {"<shape 0>", kStyleLine, "<part 0/0>", "  Part 0", "  Эта часть контура замкнута.",
          "  Площадь: 0 мм.", "  Периметр: 0 мм.",
          "    Vertex 0: x = 6543210.5, y = 5E-5, convexity = 0", "<vertex 0/0/0>", "<end 0/0>"},
         1, 1, 1},
        {"large and small coordinates, comma",
         Object({Shape({Part({{6543210.5, 0.00005, 0}})})}),
         true,
         {"<shape 0>", kStyleLine, "<part 0/0>", "  Part 0", "  Эта часть контура замкнута.",
          "  Площадь: 0 мм.", "  Периметр: 0 мм.",
          "    Vertex 0: x = 6543210,5, y = 5E-5, convexity = 0", "<vertex 0/0/0>", "<end 0/0>"},
         1, 1, 1},
        {"area of 0.0001",
         Object({Shape({Part({{0, 0, 0}, {0.01, 0, 0}, {0.01, 0.01, 0}, {0, 0.01, 0}})})}),
         false,
         {"<shape 0>", kStyleLine, "<part 0/0>", "  Part 0", "  Эта часть контура замкнута.",
          "  Площадь: 0.0001 мм.", "  Периметр: 0.04 мм.",
          "    Vertex 0: x = 0, y = 0, convexity = 0", "<vertex 0/0/0>",
          "    Vertex 1: x = 0.01, y = 0, convexity = 0", "<vertex 0/0/1>",
          "    Vertex 2: x = 0.01, y = 0.01, convexity = 0", "<vertex 0/0/2>",
          "    Vertex 3: x = 0, y = 0.01, convexity = 0", "<vertex 0/0/3>", "<end 0/0>"},
         1, 1, 4},
        {"area of 0.00001 and a comma",
         Object({Shape({Part({{0, 0, 0}, {0.001, 0, 0}, {0.001, 0.01, 0}, {0, 0.01, 0}})})}),
         true,
         {"<shape 0>", kStyleLine, "<part 0/0>", "  Part 0", "  Эта часть контура замкнута.",
          "  Площадь: 1E-5 мм.", "  Периметр: 0,022 мм.",
          "    Vertex 0: x = 0, y = 0, convexity = 0", "<vertex 0/0/0>",
          "    Vertex 1: x = 0,001, y = 0, convexity = 0", "<vertex 0/0/1>",
          "    Vertex 2: x = 0,001, y = 0,01, convexity = 0", "<vertex 0/0/2>",
          "    Vertex 3: x = 0, y = 0,01, convexity = 0", "<vertex 0/0/3>", "<end 0/0>"},
         1, 1, 4},
        {"two thirds",
         Object({Shape({Part({{0, 0, 0}, {1, 0, 0}, {1, 2.0 / 3, 0}, {0, 2.0 / 3, 0}})})}),
         false,
         {"<shape 0>", kStyleLine, "<part 0/0>", "  Part 0", "  Эта часть контура замкнута.",
          "  Площадь: 0.666666666666667 мм.", "  Периметр: 3.33333333333333 мм.",
          "    Vertex 0: x = 0, y = 0, convexity = 0", "<vertex 0/0/0>",
          "    Vertex 1: x = 1, y = 0, convexity = 0", "<vertex 0/0/1>",
          "    Vertex 2: x = 1, y = 0.666666666666667, convexity = 0", "<vertex 0/0/2>",
          "    Vertex 3: x = 0, y = 0.666666666666667, convexity = 0", "<vertex 0/0/3>",
          "<end 0/0>"},
         1, 1, 4},
        {"convexity as the host gives it",
         Object({Shape({Part({{0, 0, 0}, {3, 0, 0}, {3, 4, -0.25}}, false)})}),
         false,
         {"<shape 0>", kStyleLine, "<part 0/0>", "  Part 0", "  Эта часть контура разомкнута.",
          "  Площадь: 6 мм.", "  Периметр: 7 мм.",
          "    Vertex 0: x = 0, y = 0, convexity = 0", "<vertex 0/0/0>",
          "    Vertex 1: x = 3, y = 0, convexity = 0", "<vertex 0/0/1>",
          "    Vertex 2: x = 3, y = 4, convexity = -0.25", "<vertex 0/0/2>", "<end 0/0>"},
         1, 1, 3},
    };
}

class Walk : public ::testing::Test {
protected:
    void SetUp() override { AddTestLayersAndStyles(host); }

    // A window on `host` with `object` as the one selected object.
    std::unique_ptr<TForm1> windowOn(ObjectData object)
    {
        const std::string id = host.add(std::move(object));
        host.setSelection({id});
        auto form = std::make_unique<TForm1>();
        form->SetApp(host.application());
        return form;
    }

    WindowsDir windows;
    HostModel host;
};

TEST_F(Walk, ReportsEachObjectAndRunsTheActionsAtTheirPoints)
{
    for (auto& row : walkRows()) {
        SCOPED_TRACE(row.name);
        const DecimalLocale locale(KORVEL_TEST_LOCALES, row.commaLocale);
        auto form = windowOn(row.object);
        State().shapeIndex = 7;
        State().partIndex = 8;
        State().vertexIndex = 9;
        form->TakeSelectedObject();
        form->Walk(markingActions(*form));
        EXPECT_EQ(MemoLines(form->Memo1), row.memo1);
        EXPECT_EQ(State().shapeIndex, row.shapeIndex);
        EXPECT_EQ(State().partIndex, row.partIndex);
        EXPECT_EQ(State().vertexIndex, row.vertexIndex);
    }
}

TEST_F(Walk, CallsTheHostInItsOrder)
{
    auto form = windowOn(Object({Shape({Part({{1, 2, 0}, {3, 4, 0.5}})}), ShapeWithoutContour()}));
    host.startRecording();
    form->TakeSelectedObject();
    form->Walk({});
    const Lines expected = Join({
        WayToSelectedObjectCalls("000000000001"),
        ShapeCountCalls(),
        ShapeItemCalls(0),
        StyleLineCalls(),
        PartCountCalls(),
        PartCalls(0),
        {VertexCall(0), VertexCall(1)},
        ShapeItemCalls(1),
        StyleLineCalls(), // no contour: the shape ends here
    });
    EXPECT_EQ(host.logLines(), expected);
}

TEST_F(Walk, TakesTheFirstOfSeveralSelectedObjects)
{
    const std::string first = host.add(Object({Shape({Part({{1, 1, 0}})})}));
    const std::string second = host.add(Object({ShapeWithoutContour()}));
    host.setSelection({first, second});
    TForm1 form;
    form.SetApp(host.application());
    form.TakeSelectedObject();
    EXPECT_EQ(State().objectId, first);
    form.Walk({});
    EXPECT_EQ(MemoLines(form.Memo1).back(), "    Vertex 0: x = 1, y = 1, convexity = 0");
}

TEST_F(Walk, LoopsRunTheirCountAsReadEvenWhenAnActionAddsVertices)
{
    auto form = windowOn(Object({Shape({Part({{0, 0, 0}, {1, 0, 0}})})}));
    form->TakeSelectedObject();
    int vertexActions = 0;
    WalkActions grow;
    grow.vertex = [&] {
        ++vertexActions;
        State().part->InsertVertex(-1, 9, 9, 0);
    };
    form->Walk(grow);
    EXPECT_EQ(vertexActions, 2);
    EXPECT_EQ(State().vertexIndex, 2);
    EXPECT_EQ(State().part->VertexCount(), 4);
}

TEST_F(Walk, AFailingHostCallEndsTheWalkKeepingWhatWasWritten)
{
    auto form = windowOn(Object({Shape({Part({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}})})}));
    form->TakeSelectedObject();
    host.injectFailure({"IVarkoContourPart.GetVertex", "", 2, "Вершина недоступна"});
    int partEnds = 0;
    WalkActions actions;
    actions.partEnd = [&] { ++partEnds; };
    try {
        form->Walk(actions);
        FAIL() << "the walk went past the failing call";
    } catch (const OleError& e) {
        EXPECT_STREQ(e.what(), "Вершина недоступна");
    }
    const Lines lines = MemoLines(form->Memo1);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.back(), "    Vertex 0: x = 0, y = 0, convexity = 0");
    EXPECT_EQ(State().vertexIndex, 1);
    EXPECT_EQ(partEnds, 0);
}

TEST_F(Walk, AWindowWithoutAHostRefusesClearly)
{
    TForm1 form;
    try {
        form.TakeSelectedObject();
        FAIL() << "no error without a host";
    } catch (const OleError& e) {
        EXPECT_NE(std::string(e.what()).find("нет ссылки на хост"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace korvel::test
