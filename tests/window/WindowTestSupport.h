#pragma once
// Shared ground of the window and tool tests: a private Windows directory for
// "DB.ini", environment overrides, and a map in the host model.

#include "HostModel.h"
#include "UMain.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace korvel::test {

// Sets or clears one environment variable for the owner's lifetime.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A temporary Windows directory: WINDIR points at it, and DB.ini is what the
// test writes there (absent until written).
class WindowsDir {
public:
    WindowsDir() : windir_("WINDIR", dir_.path().toUtf8().constData()) {}

    void writeIni(const std::string& text)
    {
        QFile f(dir_.filePath(QStringLiteral("DB.ini")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.data(), static_cast<qint64>(text.size()));
    }
    void removeIni() { QFile::remove(dir_.filePath(QStringLiteral("DB.ini"))); }
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    EnvVar windir_;
};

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
