#pragma once
// Shared ground of the window and tool tests: memo lines, a map in the host
// model, and the host calls of the walk. The private Windows directory for
// "DB.ini" and the environment guards are in TestEnv.h.

#include "HostModel.h"
#include "TestEnv.h"
#include "UMain.h"
#include "UiRecorder.h"

#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace korvel::test {

inline std::vector<std::string> MemoLines(const QPlainTextEdit* memo)
{
    std::vector<std::string> lines;
    for (int i = 0; i < MemoLineCount(memo); ++i)
        lines.push_back(MemoLine(memo, i));
    return lines;
}

// What the error box showed: one message containing `expected`, or, with
// nullptr, nothing.
inline void ExpectErrorBox(const UiRecorder& recorder, const char* expected)
{
    const QStringList errors = recorder.texts(UiCall::Kind::Error);
    if (expected) {
        ASSERT_EQ(errors.size(), 1);
        EXPECT_TRUE(errors[0].contains(QString::fromUtf8(expected))) << errors[0].toStdString();
    } else {
        EXPECT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
    }
}

// The layer and styles every test map knows.
inline constexpr const char* kLayer = "000100095C18";
inline constexpr const char* kPointLayer = "0001000A0001";
inline constexpr const char* kParcelStyle = "000100095C1A";
inline constexpr const char* kPointStyle = "0001000A0002";
inline constexpr const char* kAreaLayer = "0001000B0001";
inline constexpr const char* kAreaStyle = "0001000B0002";

inline void AddTestLayersAndStyles(HostModel& host)
{
    host.addLayer(kLayer, "Участки");
    host.addLayer(kPointLayer, "Точки");
    host.addLayer(kAreaLayer, "Площади");
    host.addStyle(kParcelStyle, "Граница участка");
    host.addStyle(kPointStyle, "Точка");
    host.addStyle(kAreaStyle, "Заливка");
}

// Adds `objects` to the map and selects them, in their order (none: an empty
// selection); their identifiers.
inline std::vector<std::string> AddSelected(HostModel& host, const std::vector<ObjectData>& objects)
{
    std::vector<std::string> ids;
    for (const auto& object : objects)
        ids.push_back(host.add(object));
    host.setSelection(ids);
    return ids;
}

// Checks that `o` is a point as Топо and Замена make it: one shape in the
// point style on the point layer, one open part of one straight vertex, its
// coordinates stored under "Points"/"CoordX" and "CoordY". Returns the vertex,
// or nothing (a failure) when `o` is not a one-vertex point.
inline std::optional<Vertex> CheckedPoint(const ObjectData& o)
{
    EXPECT_EQ(o.layerId, kPointLayer);
    if (o.shapes.size() != 1 || o.shapes[0].parts.size() != 1 || o.shapes[0].parts[0].vertices.size() != 1) {
        ADD_FAILURE() << "not a one-vertex point";
        return std::nullopt;
    }
    EXPECT_EQ(o.shapes[0].styleId, kPointStyle);
    const PartData& part = o.shapes[0].parts[0];
    EXPECT_FALSE(part.closed);
    const Vertex v = part.vertices[0];
    EXPECT_EQ(v.convexity, 0);
    EXPECT_EQ(o.semantics.at({"Points", "CoordX", 0}), Variant(v.x));
    EXPECT_EQ(o.semantics.at({"Points", "CoordY", 0}), Variant(v.y));
    return v;
}

inline PartData Part(std::vector<Vertex> vertices, bool closed = true)
{
    PartData p;
    p.vertices = std::move(vertices);
    p.closed = closed;
    return p;
}

inline ShapeData Shape(std::vector<PartData> parts, const char* style = kParcelStyle)
{
    ShapeData s;
    s.styleId = style;
    s.parts = std::move(parts);
    return s;
}

inline ShapeData ShapeWithoutContour(const char* style = kParcelStyle)
{
    ShapeData s;
    s.styleId = style;
    s.hasContour = false;
    return s;
}

inline ObjectData Object(std::vector<ShapeData> shapes, const char* layer = kLayer)
{
    ObjectData o;
    o.layerId = layer;
    o.shapes = std::move(shapes);
    return o;
}

// The host calls the recorder logs for the steps of the walk and of the
// commands around it, so that an expected call list shows a command's own
// calls between them. Pieces are put together with Join.
using Calls = std::vector<std::string>;

inline Calls Join(std::initializer_list<Calls> pieces)
{
    Calls all;
    for (const Calls& piece : pieces)
        all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

// The way to the selected object: the first identifier of the selection,
// looked up among the map objects of the active database.
inline Calls WayToSelectedObjectCalls(const std::string& id)
{
    return {"IVarkoApplication.Selection()",
            "IVarkoSelection.Ids(0)",
            "IVarkoApplication.ActiveDb()",
            "IVarkoDb.MapObjects()",
            "IVarkoMapObjects.GetObject('" + id + "')"};
}

// The walk, step by step: the shape count, a shape fetched (the shape action
// follows), its style line and contour check, a contour's part count, a part
// fetched (the part action precedes it) with its report lines, a vertex (the
// vertex action follows).
inline Calls ShapeCountCalls() { return {"IVarkoMapObject.Shapes()", "IVarkoShapes.Count()"}; }
inline Calls ShapeItemCalls(int shape)
{
    return {"IVarkoMapObject.Shapes()", "IVarkoShapes.Item(" + std::to_string(shape) + ")"};
}
inline Calls StyleLineCalls() { return {"IVarkoShape.Style()", "IVarkoStyle.Name()", "IVarkoShape.HasContour()"}; }
inline Calls PartCountCalls() { return {"IVarkoShape.Contour()", "IVarkoContour.Count()"}; }
inline Calls PartCalls(int part)
{
    return {"IVarkoShape.Contour()",
            "IVarkoContour.Item(" + std::to_string(part) + ")",
            "IVarkoContourPart.Closed()",
            "IVarkoContourPart.Area()",
            "IVarkoContourPart.Perimeter()",
            "IVarkoContourPart.VertexCount()"};
}
inline std::string VertexCall(int vertex)
{
    return "IVarkoContourPart.GetVertex(" + std::to_string(vertex) + ")";
}

// The whole walk, without actions, of an object with one shape whose contour
// has one part of `vertices` vertices.
inline Calls WalkCalls(int vertices)
{
    Calls calls = Join({ShapeCountCalls(), ShapeItemCalls(0), StyleLineCalls(), PartCountCalls(), PartCalls(0)});
    for (int v = 0; v < vertices; ++v)
        calls.push_back(VertexCall(v));
    return calls;
}

// A new object on `layer` with one shape in `style`, up to its contour.
inline Calls NewObjectCalls(const std::string& layer, const std::string& style)
{
    return {"IVarkoApplication.ActiveDb()",
            "IVarkoDb.MapObjects()",
            "IVarkoMapObjects.AddObject('" + layer + "')",
            "IVarkoMapObject.Shapes()",
            "IVarkoShapes.Insert(0, '" + style + "')",
            "IVarkoShape.Contour()"};
}

// A new point object: the new object, one contour part and its vertex at
// `xy` ("1.5, 2.5").
inline Calls NewPointCalls(const std::string& layer, const std::string& style, const std::string& xy)
{
    return Join({NewObjectCalls(layer, style),
                 {"IVarkoContour.Insert(-1)", "IVarkoContourPart.InsertVertex(-1, " + xy + ", 0)"}});
}

} // namespace korvel::test
