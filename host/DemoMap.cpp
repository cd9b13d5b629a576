/*
 * Fills a model with a small fixed map for demonstration. Layers and styles go in first under ids
 * written out here, then the objects, which refer to those ids and receive generated ones. Each
 * object is added before its texts and links, since these are attached by the id that add returns.
 * Parcels go through a helper that also makes a label for each border corner, and one point
 * counter runs through all parcels.
 */
#include "DemoMap.h"

#include <array>
#include <cmath>
#include <string>

namespace korvel {

namespace {

struct Tables {
    const char* id;
    const char* name;
};

constexpr Tables Layers[] = {
    {"000100095C18", "Участки"},       {"000100095C20", "Точки"},
    {"000100095C28", "Подписи точек"}, {"000100095C30", "Сервитуты"},
    {"000100095C38", "Недвижимость"},  {"000100095C40", "Посторонние"},
    {"000100095C50", "Дороги"},
};

// The id and name go into the model; the look goes only into the map that BuildDemoMap returns.
struct StyleRow {
    const char* id;
    const char* name;
    StyleLook look;
};

const StyleRow Styles[] = {
    {"000100095C1A", "Граница участка", {0x1f6f3f, false}},
    {"000100095C22", "Точка", {0xc0392b, false}},
    {"000100095C2A", "Текст подписи", {0x2c3e50, true}},
    {"000100095C32", "Граница сервитута", {0x8e44ad, false}},
    {"000100095C3A", "Граница недвижимости", {0x2471a3, false}},
    {"000100095C42", "Граница постороннего участка", {0x7f8c8d, false}},
    {"000100095C48", "Номер участка", {0x1a5276, true}},
    {"000100095C4A", "Номер постороннего участка", {0x616a6b, true}},
    {"000100095C52", "Ось дороги", {0xb9770e, false}},
    {"000100095C54", "Ограждение", {0x6e2c00, false}},
};

// These repeat ids from the two tables above, as do the literals in BuildDemoMap. An id changed in
// a table must be changed in all these places.
constexpr const char* ParcelLayer = "000100095C18";
constexpr const char* ParcelStyle = "000100095C1A";
constexpr const char* LabelLayer = "000100095C28";
constexpr const char* LabelStyle = "000100095C2A";

// A boundary-point label: a short segment just inside the parcel's corner
// (neighbours sharing a corner get one each), carrying the point's name in
// the table that the settings' "TableField" names.
std::string addPointLabel(HostModel& model, const Vertex& at, const Vertex& centre,
                          const std::string& text)
{
    // Moves 4 units from the corner towards the centre, then shifts by -3 and -1 so that the
    // 6-unit segment is centred across that point. Corner 1000, 1000 with centre 1030, 1020 has
    // length 36.06, which gives x = 1000 + 3.33 - 3 = 1000.33 and y = 1000 + 2.22 - 1 = 1001.22.
    // The corner must differ from the centre, or the length is zero.
    const double dx = centre.x - at.x, dy = centre.y - at.y;
    const double len = std::hypot(dx, dy);
    const double x = at.x + 4 * dx / len - 3, y = at.y + 4 * dy / len - 1;
    const std::string id = model.add(ObjectData{
        .layerId = LabelLayer,
        .shapes = {ShapeData{.styleId = LabelStyle,
                             .parts = {PartData{.vertices = {{x, y}, {x + 6, y}}}}}}});
    model.setText(id, "Подписи", "Текст", text);
    return id;
}

// The first part must be the parcel's border: area, centre and point labels come from it alone,
// while further parts are only drawn. At least one part is required. pointNumber is advanced for
// the caller.
std::string addParcel(HostModel& model, const std::string& number, std::vector<PartData> parts,
                      int& pointNumber)
{
    const std::string id = model.add(ObjectData{
        .layerId = ParcelLayer, .shapes = {ShapeData{.styleId = ParcelStyle, .parts = parts}}});
    model.setText(id, "Участки", "Номер", number);
    // Rounds to two decimals by way of hundredths: 1234.567 becomes 123457 and then 1234.57.
    model.setValue(id, "Участки", "Площадь", Variant(std::round(PartArea(parts[0]) * 100) / 100));
    // This is the mean of the vertices, not the centre of the bounds. The five vertices of parcel
    // 30 give 1030, 1072, whereas its bounds would give y = 1070.
    Vertex centre;
    for (const auto& v : parts[0].vertices) {
        centre.x += v.x / parts[0].vertices.size();
        centre.y += v.y / parts[0].vertices.size();
    }
    std::vector<std::string> linked;
    // Numbering goes on from parcel to parcel: 28 gets н1 to н4, 29 gets н5 to н8 and 30 gets н9
    // to н13. A corner shared by two parcels thus has two names.
    for (const auto& v : parts[0].vertices)
        linked.push_back(addPointLabel(model, v, centre, "н" + std::to_string(pointNumber++)));
    // The demo table writer follows these links to find a parcel's boundary points.
    model.setLinked(id, linked);
    return id;
}

} // namespace

StyleLooks BuildDemoMap(HostModel& model)
{
    StyleLooks looks;
    for (const auto& l : Layers)
        model.addLayer(l.id, l.name);
    for (const auto& s : Styles) {
        model.addStyle(s.id, s.name);
        looks[s.id] = s.look;
    }
    // Generated ids start above the fixed ones, which end at 000100095C54, so an object cannot
    // take the id of a layer or style.
    model.setNextId(0x000100096000);

    int point = 1;
    // A plain rectangle.
    addParcel(model, "28",
              {PartData{.vertices = {{1000, 1000}, {1060, 1000}, {1060, 1040}, {1000, 1040}},
                        .closed = true}},
              point);
    // Its neighbour, whose northern side is an arc bowing outward.
    addParcel(model, "29",
              {PartData{.vertices = {{1060, 1000}, {1120, 1000}, {1120, 1040, 0.25}, {1060, 1040}},
                        .closed = true}},
              point);
    // A parcel with a building drawn as a second part.
    addParcel(model, "30",
              {PartData{.vertices = {{1000, 1040}, {1060, 1040}, {1060, 1090}, {1030, 1100},
                                     {1000, 1090}},
                        .closed = true},
               PartData{.vertices = {{1015, 1055}, {1035, 1055}, {1035, 1070}, {1015, 1070}},
                        .closed = true}},
              point);

    // A servitude strip along parcel 28's southern side.
    const std::string servitude = model.add(ObjectData{
        .layerId = "000100095C30",
        .shapes = {ShapeData{.styleId = "000100095C32",
                             .parts = {PartData{.vertices = {{1000, 1000}, {1060, 1000}, {1060, 1006},
                                                             {1000, 1006}},
                                                .closed = true}}}}});
    // This object has no number of its own; the demo table writer gives it that of the parcel with
    // the nearest centre.
    model.setText(servitude, "Сервитуты", "Вид", "Проход");

    // A building (real estate) with its number label.
    const std::string house = model.add(ObjectData{
        .layerId = "000100095C38",
        .shapes = {ShapeData{.styleId = "000100095C48",
                             .parts = {PartData{.vertices = {{1078, 1012}, {1098, 1012}}}}},
                   ShapeData{.styleId = "000100095C3A",
                             .parts = {PartData{.vertices = {{1075, 1008}, {1100, 1008}, {1100, 1025},
                                                             {1075, 1025}},
                                                .closed = true}}}}});
    // Must be a text value, as the demo table writer throws on any other kind. The labels of the
    // batch run use the same table and field.
    model.setText(house, "Номер участка", "Number", "1");

    // Someone else's parcel across the road.
    const std::string foreign = model.add(ObjectData{
        .layerId = "000100095C40",
        .shapes = {ShapeData{.styleId = "000100095C4A",
                             .parts = {PartData{.vertices = {{1020, 955}, {1040, 955}}}}},
                   ShapeData{.styleId = "000100095C42",
                             .parts = {PartData{.vertices = {{1000, 940}, {1080, 940}, {1080, 970},
                                                             {1000, 970}},
                                                .closed = true}}}}});
    model.setText(foreign, "Номер участка", "Number", "П-3");

    // A road axis and a fence with a gap: open parts.
    const std::string road = model.add(ObjectData{
        .layerId = "000100095C50",
        .shapes = {ShapeData{.styleId = "000100095C52",
                             .parts = {PartData{.vertices = {{980, 985}, {1100, 985}, {1140, 1000, -0.2},
                                                             {1160, 1040}}}}}}});
    model.setText(road, "Дороги", "Название", "ул. Садовая");
    // Both parts run along x = 1060 and leave a gap from y = 1060 to 1052. The returned id is
    // dropped because no text is attached.
    model.add(ObjectData{
        .layerId = "000100095C50",
        .shapes = {ShapeData{.styleId = "000100095C54",
                             .parts = {PartData{.vertices = {{1060, 1090}, {1060, 1060}}},
                                       PartData{.vertices = {{1060, 1052}, {1060, 1040}, {1100, 1040}}}}}}});
    return looks;
}

} // namespace korvel
