// korvel-demo-tables FOLDER: writes into FOLDER the tables that the demo
// settings file names, made from varko's demo map, so that every command of
// Korvel's window has something to work on there:
//   koord        the coordinate table: one row per boundary point of a parcel
//                (the point's label object, its name, the corner's x and y), for
//                "Замена"; one row per parcel, which "Координаты" writes;
//   servitut     the statement tables of the three presets, for "Выполнить":
//   printnedvij  id, nomer, name and the parcel number that the presets'
//   postoron     query asks for (number='28' lists what belongs to parcel 28).

#include "DemoMap.h"
#include "ParadoxTools.h"

#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace korvel {
namespace {

// The style of the shapes that "Координаты" reads ("DB"/"StyleName" of the
// demo settings), and where the demo map keeps its texts.
constexpr const char* ParcelBorder = "Граница участка";
const SemKey ParcelNumber{"Участки", "Номер"};
const SemKey PointName{"Подписи", "Текст"};
const SemKey ObjectNumber{"Номер участка", "Number"};

std::string textOf(const ObjectData& object, const SemKey& key)
{
    const auto it = object.semantics.find(key);
    if (it == object.semantics.end() || it->second.kind() != Variant::Kind::Text)
        throw std::runtime_error("объект «" + object.id + "» демонстрационной карты без текста «" +
                                 key.table + "»/«" + key.field + "»");
    return it->second.text();
}

std::vector<const ObjectData*> onLayer(const HostModel& map, const std::string& layerName)
{
    std::vector<const ObjectData*> objects;
    for (const auto& id : map.objectIds())
        if (const ObjectData* o = map.find(id); map.layers().at(o->layerId) == layerName)
            objects.push_back(o);
    if (objects.empty())
        throw std::runtime_error("на демонстрационной карте нет объектов слоя «" + layerName + "»");
    return objects;
}

std::vector<Vertex> borderVertices(const HostModel& map, const ObjectData& parcel)
{
    std::vector<Vertex> vertices;
    for (const auto& shape : parcel.shapes)
        if (map.styles().at(shape.styleId) == ParcelBorder)
            for (const auto& part : shape.parts)
                vertices.insert(vertices.end(), part.vertices.begin(), part.vertices.end());
    return vertices;
}

Vertex centreOf(const ObjectData& object)
{
    const Bounds b = ObjectBounds(object);
    return {(b.x1 + b.x2) / 2, (b.y1 + b.y2) / 2};
}

const Vertex& nearest(const std::vector<Vertex>& vertices, const Vertex& to)
{
    const Vertex* best = nullptr;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const auto& v : vertices)
        if (const double d = std::hypot(v.x - to.x, v.y - to.y); d < bestDistance)
            best = &v, bestDistance = d;
    if (!best)
        throw std::runtime_error("нет вершин для поиска ближайшей");
    return *best;
}

// The parcel that an object belongs to: the one whose centre is nearest.
const ObjectData& parcelOf(const std::vector<const ObjectData*>& parcels, const ObjectData& object)
{
    std::vector<Vertex> centres;
    for (const ObjectData* p : parcels)
        centres.push_back(centreOf(*p));
    const Vertex& c = nearest(centres, centreOf(object));
    return *parcels[&c - centres.data()];
}

std::vector<CoordinateRow> coordinateRows(const HostModel& map, const std::vector<const ObjectData*>& parcels)
{
    std::vector<CoordinateRow> rows;
    for (const ObjectData* parcel : parcels) {
        const std::vector<Vertex> border = borderVertices(map, *parcel);
        // A boundary point's label lies just inside the corner it names.
        for (const auto& labelId : parcel->linked) {
            const ObjectData& label = *map.find(labelId);
            const Vertex& corner = nearest(border, centreOf(label));
            rows.push_back({label.id, textOf(label, PointName), textOf(*parcel, ParcelNumber), corner.x, corner.y});
        }
    }
    // "Координаты" writes a parcel's last border vertex into the parcel's row.
    // The row holds it already: a row that moved in the order of "Koord" while
    // the command walks that order would make it skip rows. It carries the
    // name of the boundary point there (the parcel's number where there is
    // none), so that "Замена", which takes the first row at a vertex, reads the
    // same name there whichever of the two rows that is.
    const size_t pointRows = rows.size();
    for (const ObjectData* parcel : parcels) {
        const Vertex last = borderVertices(map, *parcel).back();
        std::string value = textOf(*parcel, ParcelNumber);
        std::string firstId;
        for (size_t i = 0; i < pointRows; ++i)
            if (rows[i].x == last.x && rows[i].y == last.y && (firstId.empty() || rows[i].id < firstId))
                firstId = rows[i].id, value = rows[i].value;
        rows.push_back({parcel->id, value, textOf(*parcel, ParcelNumber), last.x, last.y});
    }
    return rows;
}

void writeTables(const std::filesystem::path& folder)
{
    HostModel map;
    BuildDemoMap(map);
    const auto parcels = onLayer(map, "Участки");
    const auto numberOf = [&](const ObjectData& o) { return textOf(parcelOf(parcels, o), ParcelNumber); };

    std::filesystem::create_directories(folder);
    const auto rows = coordinateRows(map, parcels);
    CreateCoordinateTable((folder / "koord.db").string(), rows);
    std::cout << (folder / "koord.db").string() << ": " << rows.size() << "\n";

    std::vector<StatementRow> servitudes;
    for (const ObjectData* s : onLayer(map, "Сервитуты"))
        servitudes.push_back({s->id, numberOf(*s), "прохода к ул. Садовой", numberOf(*s)});

    std::vector<StatementRow> realEstate;
    for (const ObjectData* p : parcels)
        realEstate.push_back({p->id, textOf(*p, ParcelNumber), "земельный участок", textOf(*p, ParcelNumber)});
    for (const ObjectData* b : onLayer(map, "Недвижимость"))
        realEstate.push_back({b->id, textOf(*b, ObjectNumber), "жилой дом", numberOf(*b)});

    std::vector<StatementRow> foreign;
    for (const ObjectData* f : onLayer(map, "Посторонние"))
        foreign.push_back({f->id, textOf(*f, ObjectNumber), "огорода", numberOf(*f)});

    for (const auto& [name, statementRows] : {std::pair{"servitut.db", servitudes},
                                              std::pair{"printnedvij.db", realEstate},
                                              std::pair{"postoron.db", foreign}}) {
        CreateStatementTable((folder / name).string(), statementRows);
        std::cout << (folder / name).string() << ": " << statementRows.size() << "\n";
    }
}

} // namespace
} // namespace korvel

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "Использование: korvel-demo-tables FOLDER\n"
                     "  записывает в FOLDER таблицы демонстрации: koord, servitut, printnedvij, postoron\n";
        return 2;
    }
    try {
        korvel::writeTables(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "korvel-demo-tables: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
