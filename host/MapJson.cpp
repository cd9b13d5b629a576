/*
 * Writes the map as one JSON text, with pending edits included because it reads through
 * objectIds() and find(). Json escapes strings and formats numbers, while MapToJson() places the
 * brackets and commas itself, so a new field must bring its own comma. The model is only read.
 */
#include "MapJson.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace korvel {

namespace {

// Appends to out and keeps no record of nesting, so the caller is responsible for balanced
// brackets.
class Json {
public:
    std::string out;

    void text(const std::string& s)
    {
        out += '"';
        for (unsigned char c : s) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
            }
        }
        out += '"';
    }

    void number(double d)
    {
        if (!std::isfinite(d)) {
            out += "null"; // JSON has no infinities
            return;
        }
        char buf[64];
        // Gives the shortest form that reads back as the same double, whatever the locale: 0.1
        // stays 0.1 and 2.0 becomes 2. That is far shorter than the buffer. No terminator is
        // written, so the end comes from r.ptr.
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        out.append(buf, r.ptr);
    }

    void key(const char* k)
    {
        text(k);
        out += ':';
    }
};

// An identifier missing from the table gives an empty name, so the export goes on.
std::string nameOf(const std::map<std::string, std::string>& table, const std::string& id)
{
    auto it = table.find(id);
    return it == table.end() ? std::string() : it->second;
}

} // namespace

std::string MapToJson(const HostModel& model)
{
    Json j;
    j.out += "{\"objects\":[";
    bool firstObject = true;
    for (const auto& id : model.objectIds()) {
        // The identifier comes from objectIds(), which shows the same view of the map as find(),
        // so the pointer is used without a null check.
        const ObjectData& o = *model.find(id);
        j.out += firstObject ? "\n{" : ",\n{";
        firstObject = false;
        // The comma operator runs its operands from left to right, so the pieces are sure to come
        // out in this order.
        j.key("id"), j.text(o.id), j.out += ',';
        j.key("layer"), j.text(o.layerId), j.out += ',';
        j.key("layerName"), j.text(nameOf(model.layers(), o.layerId)), j.out += ',';
        const Bounds b = ObjectBounds(o);
        j.key("bounds"), j.out += '[';
        j.number(b.x1), j.out += ',', j.number(b.y1), j.out += ',', j.number(b.x2), j.out += ',',
            j.number(b.y2), j.out += "],";
        j.key("shapes"), j.out += '[';
        for (size_t si = 0; si < o.shapes.size(); ++si) {
            const ShapeData& s = o.shapes[si];
            j.out += si ? ",{" : "{";
            j.key("style"), j.text(s.styleId), j.out += ',';
            j.key("styleName"), j.text(nameOf(model.styles(), s.styleId)), j.out += ',';
            j.key("hasContour"), j.out += s.hasContour ? "true," : "false,";
            j.key("parts"), j.out += '[';
            for (size_t pi = 0; pi < s.parts.size(); ++pi) {
                const PartData& p = s.parts[pi];
                j.out += pi ? ",{" : "{";
                j.key("closed"), j.out += p.closed ? "true," : "false,";
                // Both are computed here, not stored. An open part (0,0), (4,0), (4,3) with
                // straight segments has area 6, as if closed, but perimeter 7; closed, its
                // perimeter is 12.
                j.key("area"), j.number(PartArea(p)), j.out += ',';
                j.key("perimeter"), j.number(PartPerimeter(p)), j.out += ',';
                j.key("vertices"), j.out += '[';
                for (size_t vi = 0; vi < p.vertices.size(); ++vi) {
                    const Vertex& v = p.vertices[vi];
                    j.out += vi ? ",[" : "[";
                    j.number(v.x), j.out += ',', j.number(v.y), j.out += ',', j.number(v.convexity);
                    j.out += ']';
                }
                j.out += "]}";
            }
            j.out += "]}";
        }
        j.out += "],";
        j.key("semantics"), j.out += '[';
        bool firstValue = true;
        // A key has three fields, so the values form an array of records, sorted by table, field
        // and row. The map gives no index, hence the flag for the first one.
        for (const auto& [k, v] : o.semantics) {
            j.out += firstValue ? "{" : ",{";
            firstValue = false;
            j.key("table"), j.text(k.table), j.out += ',';
            j.key("field"), j.text(k.field), j.out += ',';
            j.key("row"), j.number(k.row), j.out += ',';
            j.key("value");
            // Text is quoted and numbers are not, so a reader can tell "12" from 12.
            if (v.kind() == Variant::Kind::Text)
                j.text(v.text());
            else
                j.number(v.toDouble());
            j.out += '}';
        }
        j.out += "],";
        j.key("linked"), j.out += '[';
        for (size_t i = 0; i < o.linked.size(); ++i) {
            if (i)
                j.out += ',';
            j.text(o.linked[i]);
        }
        j.out += "]}";
    }
    j.out += "\n],\"selection\":[";
    for (size_t i = 0; i < model.selection().size(); ++i) {
        if (i)
            j.out += ',';
        j.text(model.selection()[i]);
    }
    j.out += "]}\n";
    return j.out;
}

} // namespace korvel
