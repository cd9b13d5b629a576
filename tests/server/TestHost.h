/*
 * Implements the Varko interfaces with plain containers, so that code written for the real host
 * can run against a known document. Model builds the whole tree in its constructor, and callers
 * walk it downwards from the selection or the database to map objects, shapes, contour parts and
 * vertices. Tests may read and change the public fields directly, while clients go through the
 * virtual methods; both see the same data. The object classes also inherit Live, which counts them
 * in one process-wide number, so a forgotten reference shows up as a count that stays too high.
 */
#pragma once

// A small in-memory host model: one map object with one shape, one closed
// contour part (a 10 x 5 rectangle), semantic data and two linked objects.
// Its semantic table "test" answers questions about the model itself:
// "live" (host objects alive), "updates" (UpdateChanges calls), and any other
// field gives back the debug form of the value last stored under it.

#include "Varko_TLB.h"

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvel::testhost {

// The static inside an inline function is a single variable for the whole program, however many
// source files include this header. It is a plain int without locking, so host objects should be
// created and released on one thread.
inline int& liveObjects()
{
    static int n = 0;
    return n;
}

struct Live {
    Live() { ++liveObjects(); }
    // Without this, an implicit copy would skip the increment but still run the decrement, and the
    // count would drift downwards.
    Live(const Live&) = delete;
    ~Live() { --liveObjects(); }
};

// Further "test" fields answered by whoever serves the model (e.g. how many
// objects its connection exports); empty when it does not know the field.
inline std::function<std::string(const std::string& field)>& probe()
{
    // Starts empty and is handed out by reference, so a server installs its own by assigning to
    // probe().
    static std::function<std::string(const std::string&)> f;
    return f;
}

// The value does not fit a signed 32-bit literal, hence the cast; its top bit makes the status
// negative and so a failure.
inline constexpr HRESULT kNoSuchObject = static_cast<HRESULT>(0x80040201u);

struct Vertex {
    double x, y, c;
};

class TPart : public Counted<IVarkoContourPart>, Live {
public:
    std::vector<Vertex> vertices;
    VariantBool closed = VARIANT_FALSE;
    int32_t VertexCount() override { return int32_t(vertices.size()); }
    void GetVertex(int32_t i, double& x, double& y, double& c) override
    {
        // Throws before the output arguments are touched, so the caller's variables keep their
        // values.
        if (i < 0 || size_t(i) >= vertices.size())
            throw OleError("Vertex index " + std::to_string(i) + " out of range", DISP_E_BADINDEX,
                           "Varko", 0, IID_IVarkoContourPart);
        x = vertices[i].x;
        y = vertices[i].y;
        c = vertices[i].c;
    }
    void InsertVertex(int32_t index, double x, double y, double c) override
    {
        // An index outside the list appends instead of failing; callers pass -1 for "at the end".
        if (index < 0 || size_t(index) > vertices.size())
            vertices.push_back({x, y, c});
        else
            vertices.insert(vertices.begin() + index, Vertex{x, y, c});
    }
    VariantBool Closed() override { return closed; }
    void SetClosed(VariantBool c) override { closed = c; }
    // Shoelace formula: sums the cross products of neighbouring vertices and halves the absolute
    // value, so direction does not matter. The default rectangle gives -2000 + 550 + 2050 - 500 =
    // 100, hence 50. The last vertex is joined to the first even when closed is false, and c is
    // ignored. Without vertices the loop does not run and the result is 0.
    double Area() override
    {
        double a = 0;
        for (size_t i = 0; i < vertices.size(); ++i) {
            const auto& p = vertices[i];
            const auto& q = vertices[(i + 1) % vertices.size()];
            a += p.x * q.y - q.x * p.y;
        }
        return std::fabs(a) / 2;
    }
    double Perimeter() override
    {
        double p = 0;
        const size_t n = vertices.size();
        // An open part leaves out the edge from the last vertex back to the first: the default
        // rectangle measures 30 closed and 25 open. Adding to i instead of subtracting from the
        // unsigned n avoids a wrap-around when there are no vertices.
        for (size_t i = 0; i + (closed ? 0 : 1) < n; ++i) {
            const auto& a = vertices[i];
            const auto& b = vertices[(i + 1) % n];
            p += std::hypot(b.x - a.x, b.y - a.y);
        }
        return p;
    }
};

class TContour : public Counted<IVarkoContour>, Live {
public:
    std::vector<ComPtr<TPart>> parts;
    int32_t Count() override { return int32_t(parts.size()); }
    // at() throws std::out_of_range, and a negative index becomes a huge size_t and throws too.
    // Unlike GetVertex, this error carries no HRESULT.
    ComPtr<IVarkoContourPart> Item(int32_t i) override { return parts.at(size_t(i)); }
    ComPtr<IVarkoContourPart> Insert(int32_t index) override
    {
        ComPtr<TPart> p(new TPart);
        if (index < 0 || size_t(index) > parts.size())
            parts.push_back(p);
        else
            parts.insert(parts.begin() + index, p);
        // The list and the caller share the same part, so vertices inserted through the returned
        // pointer appear in the contour.
        return p;
    }
};

class TStyle : public Counted<IVarkoStyle>, Live {
public:
    explicit TStyle(std::string n) : name(std::move(n)) {}
    std::string name;
    WideString Name() override { return name; }
};

class TShape : public Counted<IVarkoShape>, Live {
public:
    explicit TShape(const std::string& style) : contour(new TContour), style(new TStyle(style)) {}
    ComPtr<TContour> contour;
    ComPtr<TStyle> style;
    ComPtr<IVarkoContour> Contour() override { return contour; }
    ComPtr<IVarkoStyle> Style() override { return style; }
    // The contour object exists from the start, so the answer depends on its parts: a new shape
    // has no contour until one is inserted.
    VariantBool HasContour() override { return contour->parts.empty() ? VARIANT_FALSE : VARIANT_TRUE; }
};

class TShapes : public Counted<IVarkoShapes>, Live {
public:
    std::vector<ComPtr<TShape>> items;
    int32_t Count() override { return int32_t(items.size()); }
    ComPtr<IVarkoShape> Item(int32_t i) override { return items.at(size_t(i)); }
    ComPtr<IVarkoShape> Insert(int32_t index, const WideString& styleId) override
    {
        ComPtr<TShape> s(new TShape(styleId));
        if (index < 0 || size_t(index) > items.size())
            items.push_back(s);
        else
            items.insert(items.begin() + index, s);
        return s;
    }
};

class TIdList : public Counted<IVarkoIdList>, Live {
public:
    std::vector<std::string> ids;
    int32_t Count() override { return int32_t(ids.size()); }
    WideString Id(int32_t i) override { return ids.at(size_t(i)); }
};

class Model;

class TSemData : public Counted<IVarkoSemData>, Live {
public:
    explicit TSemData(Model* m) : model(m) {}
    // A plain pointer without a reference: Model owns this object through its database, and a
    // counted pointer back would form a cycle that keeps both alive.
    Model* model;
    std::map<std::string, Variant> values;
    WideString GetText(const WideString& table, const WideString& field, int32_t row) override;
    void SetValue(const WideString& table, const WideString& field, const Variant& value,
                  int32_t row) override
    {
        // The three parts form one key, such as "Участки/Номер/0"; storing under the same key
        // again replaces the value.
        values[table + "/" + field + "/" + std::to_string(row)] = value;
    }
};

class TMapObject : public Counted<IVarkoMapObject>, Live {
public:
    explicit TMapObject(Model* m) : shapes(new TShapes), sem(new TSemData(m)), linked(new TIdList) {}
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    ComPtr<TShapes> shapes;
    ComPtr<TSemData> sem;
    ComPtr<TIdList> linked;
    double X1() override { return x1; }
    double Y1() override { return y1; }
    double X2() override { return x2; }
    double Y2() override { return y2; }
    ComPtr<IVarkoShapes> Shapes() override { return shapes; }
    ComPtr<IVarkoSemData> SemData() override { return sem; }
    ComPtr<IVarkoIdList> LinkedObjects() override { return linked; }
};

class TMapObjects : public Counted<IVarkoMapObjects>, Live {
public:
    explicit TMapObjects(Model* m) : model(m) {}
    Model* model;
    std::map<std::string, ComPtr<TMapObject>> objects;
    std::vector<std::string> added;  // layer of each AddObject
    int updates = 0;
    ComPtr<IVarkoMapObject> GetObject(const WideString& id) override
    {
        auto it = objects.find(id);
        // An unknown id fails with a full OleError, including a help context, whereas an empty
        // layer in AddObject throws a plain std::runtime_error. Callers can meet both kinds of
        // host error.
        if (it == objects.end())
            throw OleError("Объект «" + id + "» не найден", kNoSuchObject, "Varko.Application", 4711,
                           IID_IVarkoMapObject);
        return it->second;
    }
    ComPtr<IVarkoMapObject> AddObject(const WideString& layerId) override
    {
        if (layerId.empty())
            throw std::runtime_error("empty layer");
        ComPtr<TMapObject> o(new TMapObject(model));
        added.push_back(layerId);
        // The count is taken after the push, so the first new object gets the id "NEW1". It starts
        // with zero coordinates and no shapes.
        objects["NEW" + std::to_string(added.size())] = o;
        return o;
    }
    void UpdateChanges() override { ++updates; }
};

class TDb : public Counted<IVarkoDb>, Live {
public:
    explicit TDb(Model* m) : objects(new TMapObjects(m)) {}
    ComPtr<TMapObjects> objects;
    ComPtr<IVarkoMapObjects> MapObjects() override { return objects; }
};

class TSelection : public Counted<IVarkoSelection>, Live {
public:
    std::vector<std::string> ids;
    int32_t Count() override { return int32_t(ids.size()); }
    WideString Ids(int32_t i) override
    {
        if (i < 0 || size_t(i) >= ids.size())
            throw OleError("Selection index " + std::to_string(i) + " out of range",
                           DISP_E_BADINDEX, "Varko.Application", 0, IID_IVarkoApplication);
        return ids[size_t(i)];
    }
};

class Model : public Counted<IVarkoApplication>, Live {
public:
    // Passing this so early works because the constructors below only store the pointer and do not
    // call into the unfinished model.
    Model() : selection(new TSelection), db(new TDb(this))
    {
        ComPtr<TMapObject> o(new TMapObject(this));
        // These corners are stored, not computed from the contour, so they must be changed
        // together with the vertices below.
        o->x1 = 100;
        o->y1 = 200;
        o->x2 = 110;
        o->y2 = 205;
        ComPtr<IVarkoShape> shape = o->shapes->Insert(0, "000100095C1A");
        ComPtr<IVarkoContourPart> part = shape->Contour()->Insert(-1);
        part->InsertVertex(-1, 100, 200, 0);
        part->InsertVertex(-1, 110, 200, 0);
        part->InsertVertex(-1, 110, 205, 0.5);
        part->InsertVertex(-1, 100, 205, 0);
        part->SetClosed(VARIANT_TRUE);
        o->sem->SetValue("Участки", "Номер", Variant("17"), 0);
        o->linked->ids = {"0001000A0001", "0001000A0002"};
        db->objects->objects["000100095C18"] = o;
        // Must match the key used in the line above, or GetObject would throw for the selected
        // object.
        selection->ids = {"000100095C18"};
    }
    ComPtr<TSelection> selection;
    ComPtr<TDb> db;
    ComPtr<IVarkoSelection> Selection() override { return selection; }
    ComPtr<IVarkoDb> ActiveDb() override { return db; }
};

// Defined after Model because it reaches into its members, which needs the complete type.
inline WideString TSemData::GetText(const WideString& table, const WideString& field, int32_t row)
{
    if (table == "test") {
        if (field == "live")
            return std::to_string(liveObjects());
        if (field == "updates")
            return std::to_string(model->db->objects->updates);
        if (field == "added") {
            std::string all;
            for (const auto& layer : model->db->objects->added)
                all += (all.empty() ? "" : ",") + layer;
            return all;
        }
        // Asked only for "test" fields not answered above. The check is needed because calling an
        // empty std::function throws; an empty answer falls through to the stored values.
        if (probe()) {
            std::string answer = probe()(field);
            if (!answer.empty())
                return answer;
        }
    }
    auto it = values.find(table + "/" + field + "/" + std::to_string(row));
    if (it == values.end())
        return "";
    // Text comes back as stored, so the default "17" is returned without decoration, while other
    // kinds are rendered by debugString(). A missing value and a stored empty text look the same
    // to the caller.
    return it->second.kind() == Variant::Kind::Text ? it->second.text() : it->second.debugString();
}

} // namespace korvel::testhost
