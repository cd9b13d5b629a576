#pragma once
// Shared ground of the window and tool tests: memo lines, a map in the host
// model, and the host calls of the walk. The private Windows directory for
// "DB.ini" and the environment guards are in TestEnv.h.

#include "HostModel.h"
#include "TestEnv.h"
#include "UMain.h"

#include <QPlainTextEdit>

#include <gtest/gtest.h>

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

} // namespace korvel::test
