// "Топо" and then "Площадь" clicked in Korvel's window on parcel 29, whose
// northern side is an arc: the points and the copy land in the map file with
// what the settings name, and varko's map view draws them. The view is read
// off the screen: the points' colour is the only one of its kind on the demo
// map, so their dots also give the view's scale and offset, which then place
// the copy's straight northern side where the parcel itself has none.

#include "Desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstdlib>
#include <optional>
#include <sys/wait.h>

namespace korvel {
namespace {

using namespace desktop;

constexpr const char* Parcel29 = "000100096005";
// The texts of parcel 29's linked labels, in vertex order.
const std::vector<std::string> Parcel29Texts{"н5", "н6", "н7", "н8"};
// From the demo DB.ini: "PointName", "Участок", "InTableField".
constexpr const char* PointLayer = "000100095C20";
constexpr const char* PointStyle = "000100095C22";
constexpr const char* AreaLayer = "000100095C18";
constexpr const char* AreaStyle = "000100095C1A";
const SemKey PointText{"Точки", "Имя", 0}, PointX{"Точки", "X", 0}, PointY{"Точки", "Y", 0};
// How varko draws those styles.
constexpr uint32_t PointColour = 0xc0392b;
constexpr uint32_t AreaColour = 0x1f6f3f;

struct Dot {
    double x, y;
};

// Centres of the solid patches of exactly `colour`.
std::vector<Dot> dotsOf(const Image& image, uint32_t colour)
{
    std::vector<Dot> dots;
    std::vector<char> seen(image.pixels.size(), 0);
    for (size_t start = 0; start < image.pixels.size(); ++start) {
        if (seen[start] || image.pixels[start] != colour)
            continue;
        std::vector<size_t> todo{start};
        seen[start] = 1;
        double sx = 0, sy = 0;
        int n = 0;
        while (!todo.empty()) {
            const size_t i = todo.back();
            todo.pop_back();
            const int x = int(i % image.width), y = int(i / image.width);
            sx += x;
            sy += y;
            ++n;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= image.width || ny >= image.height)
                        continue;
                    const size_t j = size_t(ny) * image.width + nx;
                    if (!seen[j] && image.pixels[j] == colour) {
                        seen[j] = 1;
                        todo.push_back(j);
                    }
                }
        }
        if (n >= 5)
            dots.push_back({image.left + sx / n, image.top + sy / n});
    }
    return dots;
}

// The view's map-to-screen transform: one scale, y growing downward.
struct Fit {
    double scale, left, top;
    double screenX(double x) const { return left + scale * x; }
    double screenY(double y) const { return top - scale * y; }
};

// The transform under which `dots` are exactly `vertices`, one each, if any.
std::optional<Fit> fitDots(const std::vector<Dot>& dots, const std::vector<Vertex>& vertices)
{
    if (dots.size() != vertices.size() || dots.empty())
        return std::nullopt;
    auto [dx1, dx2] = std::minmax_element(dots.begin(), dots.end(), [](auto a, auto b) { return a.x < b.x; });
    auto [dy1, dy2] = std::minmax_element(dots.begin(), dots.end(), [](auto a, auto b) { return a.y < b.y; });
    auto [vx1, vx2] = std::minmax_element(vertices.begin(), vertices.end(), [](auto a, auto b) { return a.x < b.x; });
    auto [vy1, vy2] = std::minmax_element(vertices.begin(), vertices.end(), [](auto a, auto b) { return a.y < b.y; });
    const double sx = (dx2->x - dx1->x) / (vx2->x - vx1->x), sy = (dy2->y - dy1->y) / (vy2->y - vy1->y);
    if (!(sx > 0) || std::fabs(sx - sy) > 0.02 * sx)
        return std::nullopt;
    const double s = (sx + sy) / 2;
    const Fit fit{s, dx1->x - s * vx1->x, dy2->y + s * vy1->y};
    for (const Vertex& v : vertices) {
        const bool found = std::any_of(dots.begin(), dots.end(), [&](const Dot& d) {
            return std::hypot(d.x - fit.screenX(v.x), d.y - fit.screenY(v.y)) <= 1.5;
        });
        if (!found)
            return std::nullopt;
    }
    return fit;
}

double colourDistance(uint32_t a, uint32_t b)
{
    const int dr = int(a >> 16 & 0xff) - int(b >> 16 & 0xff);
    const int dg = int(a >> 8 & 0xff) - int(b >> 8 & 0xff);
    const int db = int(a & 0xff) - int(b & 0xff);
    return std::sqrt(double(dr * dr + dg * dg + db * db));
}

// How close the pixels within two rows of (x, y) come to `colour`.
double nearestColour(const Image& image, double x, double y, uint32_t colour)
{
    double best = 1e9;
    for (int row = int(std::lround(y)) - 2; row <= int(std::lround(y)) + 2; ++row)
        if (image.contains(int(std::lround(x)), row))
            best = std::min(best, colourDistance(image.at(int(std::lround(x)), row), colour));
    return best;
}

// Points of the chord y = 1040 that only the copy draws: east of the fence's
// end (x 1100), west of the label by the corner (1120, 1040).
const double ChordXs[] = {1102, 1104, 1106, 1108, 1110, 1112};
constexpr double ChordY = 1040;

// How near to the copy's colour the view comes at the chord's points: at the
// nearest point and at the farthest.
std::pair<double, double> chordDistances(const Image& image, const Fit& fit)
{
    std::vector<double> d;
    for (double x : ChordXs)
        d.push_back(nearestColour(image, fit.screenX(x), fit.screenY(ChordY), AreaColour));
    return {*std::min_element(d.begin(), d.end()), *std::max_element(d.begin(), d.end())};
}

std::vector<const ObjectData*> onLayer(const HostModel& map, const std::vector<std::string>& ids,
                                       const std::string& layer)
{
    std::vector<const ObjectData*> found;
    for (const auto& id : ids)
        if (const ObjectData* o = map.findCommitted(id); o && o->layerId == layer)
            found.push_back(o);
    return found;
}

TEST(VarkoWithKorvel, TopoThenAreaOnTheArcParcelAreCommittedAndDrawn)
{
    // Room beside varko's window for Korvel's.
    DemoSession session("1600x1000x24");
    ASSERT_TRUE(session.ready()) << session.failure;
    std::vector<Vertex> parcel;
    {
        HostModel demo;
        ASSERT_TRUE(session.readMap(demo));
        parcel = demo.findCommitted(Parcel29)->shapes.at(0).parts.at(0).vertices;
    }
    ASSERT_EQ(parcel.size(), Parcel29Texts.size());
    ASSERT_NE(parcel[2].convexity, 0) << "parcel 29 has lost its arc";
    ASSERT_EQ(parcel[2].y, ChordY);
    ASSERT_EQ(parcel[3].y, ChordY);

    const pid_t varko = session.startVarko(Parcel29);
    const std::string window = session.waitForToolWindow(20s);
    ASSERT_FALSE(window.empty()) << "Korvel's window did not appear";
    // Korvel's windows open over the map: move them aside, as a user would.
    for (const auto& id : visibleWindows(ToolCaption))
        ASSERT_EQ(std::system(("xdotool windowmove " + id + " 1040 120").c_str()), 0);
    const auto varkoWindows = visibleWindows("^varko");
    ASSERT_EQ(varkoWindows.size(), 1u);
    const Geometry mapArea = windowGeometry(varkoWindows[0]);
    ASSERT_GT(mapArea.width, 0);
    ASSERT_TRUE(waitFor([&] { return windowGeometry(window).x >= mapArea.x + mapArea.width; }, 5s))
        << "Korvel's window still lies over the map";
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(dotsOf(session.x11->grab(mapArea), PointColour).empty());

    // Button1 "Топо" lies at (0, 0) in the client area.
    ASSERT_TRUE(clickInToolWindow(window, 16, 12));
    std::vector<const ObjectData*> points;
    std::unique_ptr<HostModel> afterTopo;
    ASSERT_TRUE(waitFor(
        [&] {
            afterTopo = std::make_unique<HostModel>();
            points = session.readMap(*afterTopo) ? onLayer(*afterTopo, session.newIds(*afterTopo), PointLayer)
                                              : std::vector<const ObjectData*>{};
            return points.size() >= parcel.size();
        },
        15s))
        << "no points in " << session.map;
    ASSERT_EQ(points.size(), parcel.size());
    for (size_t i = 0; i < parcel.size(); ++i) {
        SCOPED_TRACE("vertex " + std::to_string(i));
        const ObjectData& point = *points[i];
        ASSERT_EQ(point.shapes.size(), 1u);
        EXPECT_EQ(point.shapes[0].styleId, PointStyle);
        ASSERT_EQ(point.shapes[0].parts.size(), 1u);
        EXPECT_EQ(point.shapes[0].parts[0].vertices, (std::vector<Vertex>{{parcel[i].x, parcel[i].y, 0}}));
        EXPECT_EQ(point.semantics.size(), 3u);
        EXPECT_EQ(point.semantics.at(PointText), Variant(Parcel29Texts[i]));
        EXPECT_EQ(point.semantics.at(PointX), Variant(parcel[i].x));
        EXPECT_EQ(point.semantics.at(PointY), Variant(parcel[i].y));
    }

    // One dot per vertex where the view draws the vertex.
    std::optional<Fit> fit;
    Image shown;
    EXPECT_TRUE(waitFor(
        [&] {
            shown = session.x11->grab(mapArea);
            fit = fitDots(dotsOf(shown, PointColour), parcel);
            return fit.has_value();
        },
        10s))
        << "the view does not show a point at each of parcel 29's vertices; dots seen: "
        << dotsOf(shown, PointColour).size();

    if (fit) {
        // Before the copy, the parcel's arc bows away from its chord.
        EXPECT_GT(chordDistances(shown, *fit).first, 120) << "the chord looks drawn before the copy exists";
    }
    // Button4 "Площадь" lies at (432, 0).
    ASSERT_TRUE(clickInToolWindow(window, 460, 12));
    std::vector<const ObjectData*> copies;
    std::unique_ptr<HostModel> afterArea;
    ASSERT_TRUE(waitFor(
        [&] {
            afterArea = std::make_unique<HostModel>();
            copies = session.readMap(*afterArea) ? onLayer(*afterArea, session.newIds(*afterArea), AreaLayer)
                                              : std::vector<const ObjectData*>{};
            return !copies.empty();
        },
        15s))
        << "no areal copy in " << session.map;
    ASSERT_EQ(copies.size(), 1u);
    const ObjectData& copy = *copies[0];
    ASSERT_EQ(copy.shapes.size(), 1u);
    EXPECT_EQ(copy.shapes[0].styleId, AreaStyle);
    ASSERT_EQ(copy.shapes[0].parts.size(), 1u);
    EXPECT_TRUE(copy.shapes[0].parts[0].closed);
    std::vector<Vertex> straight = parcel;
    for (auto& v : straight)
        v.convexity = 0;
    EXPECT_EQ(copy.shapes[0].parts[0].vertices, straight);
    if (fit) {
        EXPECT_TRUE(waitFor([&] { return chordDistances(session.x11->grab(mapArea), *fit).second < 80; }, 10s))
            << "the view does not draw the copy's straight northern side";
    }

    session.closeAndExpectBothEnd(window, varko);
    if (::testing::Test::HasFatalFailure())
        return;

    // Four points, committed one by one, then the copy, committed once.
    const auto log = lines(session.calls);
    auto count = [&](const std::string& call) { return std::count(log.begin(), log.end(), call); };
    EXPECT_EQ(count("IVarkoMapObjects.AddObject('" + std::string(PointLayer) + "')"), 4);
    EXPECT_EQ(count("IVarkoMapObjects.AddObject('" + std::string(AreaLayer) + "')"), 1);
    EXPECT_EQ(count("IVarkoMapObjects.UpdateChanges()"), 5);
}

} // namespace
} // namespace korvel
