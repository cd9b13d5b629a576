/*
 * Keeps a map model in memory and serves it through reference-counted interface objects. An edit
 * goes to an object's working copy and marks its id dirty; a commit hands the dirty objects to the
 * persist callback, copies them to the committed side and then tells the listeners, while a
 * discard copies the committed side back. The interface objects hold ids and keys instead of
 * pointers and look their target up again on each call, so they survive insertions and report an
 * error once the target is gone. Set-up calls on HostModel write to both sides and so leave
 * nothing pending.
 */
#include "HostModel.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace korvel {

// ---------------------------------------------------------------- geometry

namespace {

// Both figures for one segment: its length along the curve and the correction its arc adds to the
// area of the straight-sided figure.
struct SegmentMeasure {
    double length = 0;
    double arcArea = 0; // signed area between the chord and the arc
};

// The bulge is the tangent of a quarter of the arc's angle, its sign giving the direction. With
// chord 2 and bulge 1 the angle is 4·atan(1) = π, the radius 2·2/4 = 1, the length π and the area
// between chord and arc π/2: a half circle.
SegmentMeasure measureSegment(const Vertex& a, const Vertex& b, double bulge)
{
    const double chord = std::hypot(b.x - a.x, b.y - a.y);
    // A straight segment has no radius, and the formula below divides by k. Coinciding ends give
    // length 0 whatever the bulge.
    if (bulge == 0 || chord == 0)
        return {chord, 0};
    const double k = std::fabs(bulge);
    const double angle = 4 * std::atan(k);
    const double radius = chord * (1 + k * k) / (4 * k);
    // Sector minus triangle. It also holds for arcs over half a circle, where the sine turns
    // negative and the triangle is added.
    const double segment = radius * radius / 2 * (angle - std::sin(angle));
    // A counter-clockwise arc bows to the right of its chord: outward for a
    // counter-clockwise figure, whose shoelace area is positive.
    return {radius * angle, bulge > 0 ? segment : -segment};
}

} // namespace

// Shoelace sum over the vertices plus the signed arc areas. Two vertices (0,0) and (2,0), both
// with convexity 1 in a closed part, have a shoelace sum of 0 and two arcs of π/2, giving π, the
// circle of radius 1.
double PartArea(const PartData& part)
{
    const auto& v = part.vertices;
    const size_t n = v.size();
    if (n < 2)
        return 0;
    double twice = 0;
    double arcs = 0;
    for (size_t i = 0; i < n; ++i) {
        const Vertex& a = v[i];
        // The modulo joins the last vertex to the first, so the shoelace sum covers a ring even
        // when the part is open.
        const Vertex& b = v[(i + 1) % n];
        twice += a.x * b.y - b.x * a.y;
        const bool closing = i + 1 == n;
        // An open part is measured as if closed by a straight chord: the last vertex's convexity
        // counts only when the part really is closed.
        if (!closing || part.closed)
            arcs += measureSegment(a, b, a.convexity).arcArea;
    }
    // The sign is dropped only after adding. In a clockwise figure both the shoelace area and the
    // outward arcs are negative, so they still add up instead of cancelling.
    return std::fabs(twice / 2 + arcs);
}

// A vertex's convexity belongs to the segment that starts at it. The closing segment counts only
// for a closed part, so (0,0) and (3,4) without bulge give 5 when open and 10 when closed, there
// and back.
double PartPerimeter(const PartData& part)
{
    const auto& v = part.vertices;
    const size_t n = v.size();
    double length = 0;
    // Written as i + 1 < n because n - 1 would wrap round to a huge unsigned value for an empty
    // part.
    for (size_t i = 0; i + 1 < n; ++i)
        length += measureSegment(v[i], v[i + 1], v[i].convexity).length;
    if (part.closed && n > 1)
        length += measureSegment(v[n - 1], v[0], v[n - 1].convexity).length;
    return length;
}

// Takes in the vertices of all shapes and parts; convexity plays no role. An object without
// vertices gets a default Bounds.
Bounds ObjectBounds(const ObjectData& object)
{
    std::optional<Bounds> r;
    for (const auto& shape : object.shapes)
        for (const auto& part : shape.parts)
            for (const auto& p : part.vertices) {
                // The first vertex starts the box. Starting from a default Bounds instead would
                // pull that box's own corners into the result.
                if (!r) {
                    r = Bounds{p.x, p.y, p.x, p.y};
                    continue;
                }
                r->x1 = std::min(r->x1, p.x);
                r->y1 = std::min(r->y1, p.y);
                r->x2 = std::max(r->x2, p.x);
                r->y2 = std::max(r->y2, p.y);
            }
    return r.value_or(Bounds{});
}

// Fills twelve upper-case hexadecimal digits from the right, four bits at a time: 255 becomes
// "0000000000FF". Bits above the 48th are dropped. The fixed width makes the string order of the
// maps the same as the numeric order.
std::string FormatObjectId(uint64_t number)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string id(12, '0');
    for (int i = 11; i >= 0; --i, number >>= 4)
        id[i] = digits[number & 15];
    return id;
}

// Accepts exactly the form FormatObjectId writes, so each number has one spelling; lower-case
// digits and other lengths give nullopt. "00000000001A" gives 1·16 + 10 = 26. Twelve digits need
// 48 bits, so the sum can't overflow.
std::optional<uint64_t> ParseObjectId(const std::string& id)
{
    if (id.size() != 12)
        return std::nullopt;
    uint64_t n = 0;
    for (char c : id) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        n = n * 16 + d;
    }
    return n;
}

std::string HostCall::text() const
{
    return interfaceName + "." + member + "(" + arguments + ")";
}

// ---------------------------------------------------------------- state

namespace {

// to_chars writes the shortest text that reads back as the same double and ignores the locale, so
// the decimal sign stays a point. It adds no terminating zero, hence the end pointer in the
// returned string.
std::string number(double d)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

std::string quoted(const std::string& s)
{
    return "'" + s + "'";
}

// Text is quoted and a double is not, so the log tells the text '5' from the number 5.
std::string valueText(const Variant& v)
{
    switch (v.kind()) {
    case Variant::Kind::Text:
        return quoted(v.text());
    case Variant::Kind::Double:
        return number(v.toDouble());
    default:
        return v.debugString();
    }
}

// An empty string counts as blank, since all_of is true for an empty range. The unsigned char
// parameter matters: isspace is undefined for the negative values that bytes of non-ASCII text can
// have in a plain char.
bool isBlank(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// An empty list gets its own wording, because count - 1 would wrap round for a count of 0.
[[noreturn]] void badIndex(const std::string& what, int32_t index, size_t count)
{
    std::string range = count == 0 ? "список пуст" : "допустимо 0.." + std::to_string(count - 1);
    throw OleError(what + ": индекс " + std::to_string(index) + " вне диапазона (" + range + ")",
                   DISP_E_BADINDEX);
}

// Insertion allows one position more than reading: with three elements -1 to 3 are valid, and both
// -1 and 3 append.
[[noreturn]] void badInsertIndex(const std::string& what, int32_t index, size_t count)
{
    throw OleError(what + ": индекс вставки " + std::to_string(index) +
                       " вне диапазона (допустимо -1.." + std::to_string(count) + ")",
                   DISP_E_BADINDEX);
}

} // namespace

namespace detail {

// The state shared by HostModel and the interface objects. Two rules hold between the maps: a
// committed object is also in working, and a dirty id is in working too. commit() relies on the
// second when it calls at().
struct HostState {
    std::map<std::string, ObjectData> working;
    std::map<std::string, ObjectData> committed;
    // Ids edited or added since the last commit or discard. An id stays here even if later edits
    // bring the old values back.
    std::set<std::string> dirty;
    std::map<std::string, std::string> layers;
    std::map<std::string, std::string> styles;
    std::vector<std::string> selection;
    uint64_t nextNumber = 1;
    // Source of the keys for shapes and parts. One counter serves both, and discard() doesn't turn
    // it back, so the key of a dropped shape is not given to a new one.
    uint64_t nextKey = 1;
    int commits = 0;
    HostModel::Persist persist;
    std::vector<HostModel::CommitListener> listeners;

    bool recording = false;
    std::vector<HostCall> log;
    struct Armed {
        InjectedFailure failure;
        // Matching calls seen since the failure was armed, including the one that fails.
        int seen = 0;
    };
    std::vector<Armed> failures;

    // Every interface member goes through here: logged, then the injected
    // failures get their chance, then the member's own work.
    template <class Body>
    auto call(const char* iface, const char* member, std::string args, const std::string& objectId,
              Body&& body) -> decltype(body())
    {
        // An index and not a pointer, since the body may lead to further logged calls, for
        // instance from a commit listener, and growing the log moves its entries.
        std::optional<size_t> entry;
        if (recording) {
            log.push_back(HostCall{iface, member, std::move(args), objectId, false});
            entry = log.size() - 1;
        }
        try {
            // Inside the try, so that an injected failure also marks the log entry as failed, and
            // before the body, so that it leaves the model unchanged.
            checkInjected(std::string(iface) + "." + member, objectId);
            return body();
        } catch (...) {
            if (entry)
                log[*entry].failed = true;
            throw;
        }
    }

    // A failure matches on "interface.member" and, if it names an object, on that object's id.
    // With nth 2 the first match passes, the second throws and later ones pass; with nth 0 each
    // match throws. A throw ends the loop, so failures armed after it don't count that call.
    void checkInjected(const std::string& name, const std::string& objectId)
    {
        for (auto& armed : failures) {
            const auto& f = armed.failure;
            if (f.call != name || (!f.objectId.empty() && f.objectId != objectId))
                continue;
            ++armed.seen;
            if (f.nth == 0 || armed.seen == f.nth)
                throw OleError(f.description, f.status);
        }
    }

    // The reference points into a map node, so adding other objects leaves it valid, but a discard
    // that erases this object does not.
    ObjectData& object(const std::string& id)
    {
        auto it = working.find(id);
        if (it == working.end())
            throw OleError("Объект «" + id + "» не найден", E_INVALIDARG);
        return it->second;
    }

    // The lookup comes first so that an unknown id throws before it can enter dirty. Callers check
    // their arguments before calling this, because it marks the object as pending at once.
    ObjectData& edit(const std::string& id)
    {
        ObjectData& o = object(id);
        dirty.insert(id);
        return o;
    }

    // Finds the present position of a shape from its key, as positions shift with insertions. It
    // throws when the shape is gone, for example one added and then discarded while a caller still
    // held its interface.
    static size_t shapeIndex(const ObjectData& o, uint64_t shapeKey)
    {
        for (size_t i = 0; i < o.shapes.size(); ++i)
            if (o.shapes[i].key == shapeKey)
                return i;
        throw OleError("Форма объекта «" + o.id + "» больше не существует", E_UNEXPECTED);
    }

    static size_t partIndex(const ObjectData& o, const ShapeData& s, uint64_t partKey)
    {
        for (size_t i = 0; i < s.parts.size(); ++i)
            if (s.parts[i].key == partKey)
                return i;
        throw OleError("Часть контура объекта «" + o.id + "» больше не существует", E_UNEXPECTED);
    }

    // Skips numbers already used in the working map, which holds the committed objects as well.
    // The counter moves past the number it hands out, so a discarded object's id is not used again
    // unless setNextId turns the counter back.
    std::string newId()
    {
        while (working.count(FormatObjectId(nextNumber)))
            ++nextNumber;
        return FormatObjectId(nextNumber++);
    }

    // Overwrites whatever keys the caller's data carried, so keys stay unique across the model.
    void keyAll(ObjectData& o)
    {
        for (auto& s : o.shapes) {
            s.key = nextKey++;
            for (auto& p : s.parts)
                p.key = nextKey++;
        }
    }

    // Runs even with nothing pending: persist then gets an empty list, the count still rises and
    // the listeners get no ids.
    void commit()
    {
        std::vector<const ObjectData*> changed;
        // A copy, because dirty is cleared before the listeners receive the ids.
        std::vector<std::string> ids(dirty.begin(), dirty.end());
        for (const auto& id : ids)
            changed.push_back(&working.at(id));
        // Saving comes before any change to the state. If it throws, committed and dirty are as
        // they were, and the caller may commit again or discard. An OleError passes unchanged;
        // other standard exceptions are wrapped in one, keeping their text.
        if (persist) {
            try {
                persist(changed);
            } catch (const OleError&) {
                throw;
            } catch (const std::exception& e) {
                throw OleError(std::string("Изменения не сохранены: ") + e.what(), E_FAIL);
            }
        }
        for (const auto& id : ids)
            committed[id] = working.at(id);
        // Cleared before the listeners run, so an edit made by a listener stays pending for the
        // next commit instead of being lost.
        dirty.clear();
        ++commits;
        for (const auto& listener : listeners)
            listener(ids);
    }

    // An object with no committed copy was added since the last commit and is removed; others get
    // their committed copy back. Keys are copied along with it, so interfaces to shapes that had
    // been committed go on working.
    void discard()
    {
        for (const auto& id : dirty) {
            auto c = committed.find(id);
            if (c == committed.end())
                working.erase(id);
            else
                working[id] = c->second;
        }
        dirty.clear();
    }

    // A building change goes to both sides so that it is never pending.
    template <class F>
    void build(const std::string& id, F&& change)
    {
        // The change may run twice, once on each copy, so it must not move from what it captured.
        // An object not yet committed has just the working copy and stays pending. Other pending
        // edits of the object are kept.
        auto w = working.find(id);
        if (w == working.end())
            throw std::invalid_argument("no map object " + id);
        change(w->second);
        auto c = committed.find(id);
        if (c != committed.end())
            change(c->second);
    }
};

} // namespace detail

// ---------------------------------------------------------------- interfaces

namespace {

using State = std::shared_ptr<detail::HostState>;

std::string shapeWhat(const ObjectData& o, size_t shape)
{
    return "форма " + std::to_string(shape) + " объекта «" + o.id + "»";
}

// Holds the style id read when it was created and looks the name up on each call, so an unknown
// style shows up at Name() and not earlier.
class Style final : public Counted<IVarkoStyle> {
public:
    Style(State s, std::string objectId, std::string styleId)
        : s_(std::move(s)), objectId_(std::move(objectId)), styleId_(std::move(styleId)) {}

    WideString Name() override
    {
        return s_->call("IVarkoStyle", "Name", "", objectId_, [&] {
            auto it = s_->styles.find(styleId_);
            if (it == s_->styles.end())
                throw OleError("Стиль «" + styleId_ + "» не найден", E_INVALIDARG);
            return it->second;
        });
    }

private:
    State s_;
    std::string objectId_;
    std::string styleId_;
};

// Refers to a part by object id, shape key and part key. Each call walks that path again, so
// vertices or parts added through another interface are seen at once.
class ContourPart final : public Counted<IVarkoContourPart> {
public:
    ContourPart(State s, std::string id, uint64_t shapeKey, uint64_t partKey)
        : s_(std::move(s)), id_(std::move(id)), shapeKey_(shapeKey), partKey_(partKey) {}

    int32_t VertexCount() override
    {
        return s_->call(I, "VertexCount", "", id_,
                        [&] { return static_cast<int32_t>(part(false).vertices.size()); });
    }

    void GetVertex(int32_t i, double& x, double& y, double& convexity) override
    {
        s_->call(I, "GetVertex", std::to_string(i), id_, [&] {
            const auto& v = part(false).vertices;
            // The sign is tested first, as the cast would turn -1 into a huge unsigned number. On
            // a bad index the three outputs are left untouched.
            if (i < 0 || static_cast<size_t>(i) >= v.size())
                badIndex("Вершины " + where(), i, v.size());
            x = v[i].x;
            y = v[i].y;
            convexity = v[i].convexity;
        });
    }

    void InsertVertex(int32_t index, double x, double y, double convexity) override
    {
        s_->call(I, "InsertVertex",
                 std::to_string(index) + ", " + number(x) + ", " + number(y) + ", " + number(convexity),
                 id_, [&] {
                     // The index is checked against a plain lookup; part(true) would mark the
                     // object dirty even if the index were then refused.
                     auto& v = part(false).vertices;
                     if (index < -1 || (index >= 0 && static_cast<size_t>(index) > v.size()))
                         badInsertIndex("Вершины " + where(), index, v.size());
                     auto& target = part(true).vertices;
                     target.insert(index == -1 ? target.end() : target.begin() + index,
                                   Vertex{x, y, convexity});
                 });
    }

    VariantBool Closed() override
    {
        return s_->call(I, "Closed", "", id_,
                        [&] { return part(false).closed ? VARIANT_TRUE : VARIANT_FALSE; });
    }

    void SetClosed(VariantBool closed) override
    {
        // Any nonzero value closes the part, not just VARIANT_TRUE, while the log keeps the number
        // as passed.
        s_->call(I, "SetClosed", std::to_string(closed), id_,
                 [&] { part(true).closed = closed != 0; });
    }

    double Area() override
    {
        return s_->call(I, "Area", "", id_, [&] { return PartArea(part(false)); });
    }

    double Perimeter() override
    {
        return s_->call(I, "Perimeter", "", id_, [&] { return PartPerimeter(part(false)); });
    }

private:
    static constexpr const char* I = "IVarkoContourPart";

    // With editing set, the object is marked dirty as part of the lookup. The reference lasts only
    // until the shapes or parts vector changes, so it is fetched anew in each call.
    PartData& part(bool editing)
    {
        ObjectData& o = editing ? s_->edit(id_) : s_->object(id_);
        ShapeData& shape = o.shapes[detail::HostState::shapeIndex(o, shapeKey_)];
        return shape.parts[detail::HostState::partIndex(o, shape, partKey_)];
    }

    // Gives the positions as they are at the time of the error, which may differ from the index
    // the caller once used to get this part.
    std::string where()
    {
        ObjectData& o = s_->object(id_);
        const size_t si = detail::HostState::shapeIndex(o, shapeKey_);
        const size_t pi = detail::HostState::partIndex(o, o.shapes[si], partKey_);
        return "части " + std::to_string(pi) + ", " + shapeWhat(o, si);
    }

    State s_;
    std::string id_;
    uint64_t shapeKey_;
    uint64_t partKey_;
};

// Refers to one shape's contour through the shape's key, and hands out parts by their own keys.
class Contour final : public Counted<IVarkoContour> {
public:
    Contour(State s, std::string id, uint64_t shapeKey)
        : s_(std::move(s)), id_(std::move(id)), shapeKey_(shapeKey) {}

    int32_t Count() override
    {
        return s_->call(I, "Count", "", id_,
                        [&] { return static_cast<int32_t>(shape(false).parts.size()); });
    }

    ComPtr<IVarkoContourPart> Item(int32_t i) override
    {
        return s_->call(I, "Item", std::to_string(i), id_, [&]() -> ComPtr<IVarkoContourPart> {
            const auto& parts = shape(false).parts;
            if (i < 0 || static_cast<size_t>(i) >= parts.size())
                badIndex("Контур: " + where(), i, parts.size());
            return new ContourPart(s_, id_, shapeKey_, parts[i].key);
        });
    }

    ComPtr<IVarkoContourPart> Insert(int32_t index) override
    {
        return s_->call(I, "Insert", std::to_string(index), id_, [&]() -> ComPtr<IVarkoContourPart> {
            const size_t count = shape(false).parts.size();
            if (index < -1 || (index >= 0 && static_cast<size_t>(index) > count))
                badInsertIndex("Контур: " + where(), index, count);
            // Reached only once the index is known to be valid, so a refused insertion leaves the
            // object out of dirty.
            auto& parts = shape(true).parts;
            PartData part;
            // The key must be set before the insertion, because the vector stores a copy and the
            // returned interface finds that copy by this key.
            part.key = s_->nextKey++;
            parts.insert(index == -1 ? parts.end() : parts.begin() + index, part);
            return new ContourPart(s_, id_, shapeKey_, part.key);
        });
    }

private:
    static constexpr const char* I = "IVarkoContour";

    ShapeData& shape(bool editing)
    {
        ObjectData& o = editing ? s_->edit(id_) : s_->object(id_);
        return o.shapes[detail::HostState::shapeIndex(o, shapeKey_)];
    }

    std::string where()
    {
        ObjectData& o = s_->object(id_);
        return shapeWhat(o, detail::HostState::shapeIndex(o, shapeKey_));
    }

    State s_;
    std::string id_;
    uint64_t shapeKey_;
};

class Shape final : public Counted<IVarkoShape> {
public:
    Shape(State s, std::string id, uint64_t key) : s_(std::move(s)), id_(std::move(id)), key_(key) {}

    ComPtr<IVarkoContour> Contour() override
    {
        return s_->call(I, "Contour", "", id_, [&]() -> ComPtr<IVarkoContour> {
            ObjectData& o = s_->object(id_);
            const size_t index = detail::HostState::shapeIndex(o, key_);
            // Refused here, so a caller gets no contour interface for a shape without one;
            // HasContour lets it ask first.
            if (!o.shapes[index].hasContour)
                throw OleError("У формы " + std::to_string(index) + " объекта «" + id_ +
                                   "» нет контура",
                               E_FAIL);
            // Qualified because inside this class the plain name means the method, not the class.
            return new korvel::Contour(s_, id_, key_);
        });
    }

    ComPtr<IVarkoStyle> Style() override
    {
        return s_->call(I, "Style", "", id_, [&]() -> ComPtr<IVarkoStyle> {
            ObjectData& o = s_->object(id_);
            return new korvel::Style(s_, id_, o.shapes[detail::HostState::shapeIndex(o, key_)].styleId);
        });
    }

    VariantBool HasContour() override
    {
        return s_->call(I, "HasContour", "", id_, [&] {
            ObjectData& o = s_->object(id_);
            return o.shapes[detail::HostState::shapeIndex(o, key_)].hasContour ? VARIANT_TRUE
                                                                                : VARIANT_FALSE;
        });
    }

private:
    static constexpr const char* I = "IVarkoShape";
    State s_;
    std::string id_;
    uint64_t key_;
};

// Reads the object's shape list afresh on each call, so Count and Item reflect shapes inserted in
// between.
class Shapes final : public Counted<IVarkoShapes> {
public:
    Shapes(State s, std::string id) : s_(std::move(s)), id_(std::move(id)) {}

    int32_t Count() override
    {
        return s_->call(I, "Count", "", id_,
                        [&] { return static_cast<int32_t>(s_->object(id_).shapes.size()); });
    }

    ComPtr<IVarkoShape> Item(int32_t i) override
    {
        return s_->call(I, "Item", std::to_string(i), id_, [&]() -> ComPtr<IVarkoShape> {
            const auto& shapes = s_->object(id_).shapes;
            if (i < 0 || static_cast<size_t>(i) >= shapes.size())
                badIndex("Формы объекта «" + id_ + "»", i, shapes.size());
            return new Shape(s_, id_, shapes[i].key);
        });
    }

    // The host puts every new shape first, whatever index it is given.
    ComPtr<IVarkoShape> Insert(int32_t index, const WideString& styleId) override
    {
        // The index is logged but neither checked nor used. With keys 5 and 6 present, a new shape
        // with key 7 gives the order 7, 5, 6; an interface already held for key 5 now finds its
        // shape at position 1.
        return s_->call(I, "Insert", std::to_string(index) + ", " + quoted(styleId), id_,
                        [&]() -> ComPtr<IVarkoShape> {
                            // Called for its exception alone: a missing object is reported before
                            // an unknown style, and both before anything is changed.
                            s_->object(id_);
                            if (!s_->styles.count(styleId))
                                throw OleError("Стиль «" + styleId + "» не найден", E_INVALIDARG);
                            ShapeData shape;
                            shape.styleId = styleId;
                            shape.key = s_->nextKey++;
                            auto& shapes = s_->edit(id_).shapes;
                            shapes.insert(shapes.begin(), shape);
                            return new Shape(s_, id_, shape.key);
                        });
    }

private:
    static constexpr const char* I = "IVarkoShapes";
    State s_;
    std::string id_;
};

// Semantic values are keyed by table, field and row together. What is stored is text or a double,
// a rule kept here and in HostModel's add and setValue.
class SemData final : public Counted<IVarkoSemData> {
public:
    SemData(State s, std::string id) : s_(std::move(s)), id_(std::move(id)) {}

    WideString GetText(const WideString& table, const WideString& field, int32_t row) override
    {
        return s_->call(I, "GetText", quoted(table) + ", " + quoted(field) + ", " + std::to_string(row),
                        id_, [&] {
                            const auto& sem = s_->object(id_).semantics;
                            auto it = sem.find(SemKey{table, field, row});
                            if (it == sem.end())
                                throw OleError("Объект «" + id_ + "»: нет значения поля «" + field +
                                                   "» таблицы «" + table + "» в строке " +
                                                   std::to_string(row),
                                               E_FAIL);
                            // A number comes back as its shortest text, so a stored 2.5 reads as
                            // "2.5" and a whole 5 as "5".
                            return it->second.kind() == Variant::Kind::Text
                                       ? it->second.text()
                                       : number(it->second.toDouble());
                        });
    }

    void SetValue(const WideString& table, const WideString& field, const Variant& value,
                  int32_t row) override
    {
        s_->call(I, "SetValue",
                 quoted(table) + ", " + quoted(field) + ", " + valueText(value) + ", " +
                     std::to_string(row),
                 id_, [&] {
                     // The object, the names and the type are checked in this order before edit()
                     // marks the object dirty, so a refused value leaves nothing pending.
                     s_->object(id_);
                     if (isBlank(table) || isBlank(field))
                         throw OleError("Объект «" + id_ + "»: пустое имя таблицы или поля семантики («" +
                                            table + "», «" + field + "»)",
                                        E_INVALIDARG);
                     Variant stored;
                     // An Int32 is widened to a double, so readers of the stored data meet two
                     // kinds only. Every other kind is refused with a type mismatch.
                     if (value.kind() == Variant::Kind::Text)
                         stored = value;
                     else if (value.kind() == Variant::Kind::Double ||
                              value.kind() == Variant::Kind::Int32)
                         stored = Variant(value.toDouble());
                     else
                         throw OleError("Объект «" + id_ + "»: значение поля «" + field +
                                            "» таблицы «" + table +
                                            "» должно быть текстом или числом, а не " +
                                            value.debugString(),
                                        DISP_E_TYPEMISMATCH);
                     // Replaces an earlier value under the same key, or adds a new one.
                     s_->edit(id_).semantics[SemKey{table, field, row}] = stored;
                 });
    }

private:
    static constexpr const char* I = "IVarkoSemData";
    State s_;
    std::string id_;
};

// Reads the linked ids from the object on each call. They are plain strings here; whether such an
// object exists shows when it is fetched by id.
class IdList final : public Counted<IVarkoIdList> {
public:
    IdList(State s, std::string id) : s_(std::move(s)), id_(std::move(id)) {}

    int32_t Count() override
    {
        return s_->call(I, "Count", "", id_,
                        [&] { return static_cast<int32_t>(s_->object(id_).linked.size()); });
    }

    WideString Id(int32_t i) override
    {
        return s_->call(I, "Id", std::to_string(i), id_, [&] {
            const auto& linked = s_->object(id_).linked;
            if (i < 0 || static_cast<size_t>(i) >= linked.size())
                badIndex("Связанные объекты объекта «" + id_ + "»", i, linked.size());
            return linked[i];
        });
    }

private:
    static constexpr const char* I = "IVarkoIdList";
    State s_;
    std::string id_;
};

class MapObject final : public Counted<IVarkoMapObject> {
public:
    MapObject(State s, std::string id) : s_(std::move(s)), id_(std::move(id)) {}

    double X1() override { return bound("X1", &Bounds::x1); }
    double Y1() override { return bound("Y1", &Bounds::y1); }
    double X2() override { return bound("X2", &Bounds::x2); }
    double Y2() override { return bound("Y2", &Bounds::y2); }

    ComPtr<IVarkoShapes> Shapes() override
    {
        return s_->call(I, "Shapes", "", id_, [&]() -> ComPtr<IVarkoShapes> {
            // The lookup makes a vanished object fail here and not at the first use of the
            // returned interface.
            s_->object(id_);
            return new korvel::Shapes(s_, id_);
        });
    }

    ComPtr<IVarkoSemData> SemData() override
    {
        return s_->call(I, "SemData", "", id_, [&]() -> ComPtr<IVarkoSemData> {
            s_->object(id_);
            return new korvel::SemData(s_, id_);
        });
    }

    ComPtr<IVarkoIdList> LinkedObjects() override
    {
        return s_->call(I, "LinkedObjects", "", id_, [&]() -> ComPtr<IVarkoIdList> {
            s_->object(id_);
            return new IdList(s_, id_);
        });
    }

private:
    static constexpr const char* I = "IVarkoMapObject";

    // The pointer to member picks the side. Each call goes over all the vertices again, so it
    // reflects pending edits, and the four sides are logged as four calls.
    double bound(const char* member, double Bounds::*side)
    {
        return s_->call(I, member, "", id_, [&] { return ObjectBounds(s_->object(id_)).*side; });
    }

    State s_;
    std::string id_;
};

class MapObjects final : public Counted<IVarkoMapObjects> {
public:
    explicit MapObjects(State s) : s_(std::move(s)) {}

    ComPtr<IVarkoMapObject> GetObject(const WideString& id) override
    {
        // The id is also passed as the call's object id, so a failure injected for that object
        // applies even when it doesn't exist.
        return s_->call(I, "GetObject", quoted(id), id, [&]() -> ComPtr<IVarkoMapObject> {
            s_->object(id);
            return new MapObject(s_, id);
        });
    }

    ComPtr<IVarkoMapObject> AddObject(const WideString& layerId) override
    {
        // No object id is known yet when the failures are checked, so an injected failure that
        // names an object doesn't match this call.
        return s_->call(I, "AddObject", quoted(layerId), "", [&]() -> ComPtr<IVarkoMapObject> {
            if (!s_->layers.count(layerId))
                throw OleError("Слой «" + layerId + "» не найден", E_INVALIDARG);
            ObjectData o;
            o.id = s_->newId();
            o.layerId = layerId;
            // Copied before the object is moved into the map, as the id is still needed
            // afterwards.
            const std::string id = o.id;
            s_->working.emplace(id, std::move(o));
            // The object can be fetched at once but has no committed copy, so it is pending until
            // a commit and vanishes on a discard.
            s_->dirty.insert(id);
            if (s_->recording)
                s_->log.back().objectId = id;
            return new MapObject(s_, id);
        });
    }

    void UpdateChanges() override
    {
        // Commits everything pending in the model, not just what was changed through this
        // interface.
        s_->call(I, "UpdateChanges", "", "", [&] { s_->commit(); });
    }

private:
    static constexpr const char* I = "IVarkoMapObjects";
    State s_;
};

class Db final : public Counted<IVarkoDb> {
public:
    explicit Db(State s) : s_(std::move(s)) {}

    ComPtr<IVarkoMapObjects> MapObjects() override
    {
        return s_->call("IVarkoDb", "MapObjects", "", "",
                        [&]() -> ComPtr<IVarkoMapObjects> { return new korvel::MapObjects(s_); });
    }

private:
    State s_;
};

// Reads the shared selection on each call, so a setSelection between Count and Ids changes what
// Ids returns.
class Selection final : public Counted<IVarkoSelection> {
public:
    explicit Selection(State s) : s_(std::move(s)) {}

    int32_t Count() override
    {
        return s_->call(I, "Count", "", "",
                        [&] { return static_cast<int32_t>(s_->selection.size()); });
    }

    WideString Ids(int32_t i) override
    {
        return s_->call(I, "Ids", std::to_string(i), "", [&] {
            const auto& ids = s_->selection;
            // An empty selection gets its own message, with the same status code as an index out
            // of range.
            if (ids.empty())
                throw OleError("Ничего не выделено: нет выделенного объекта с индексом " +
                                   std::to_string(i),
                               DISP_E_BADINDEX);
            if (i < 0 || static_cast<size_t>(i) >= ids.size())
                badIndex("Выделение", i, ids.size());
            return ids[i];
        });
    }

private:
    static constexpr const char* I = "IVarkoSelection";
    State s_;
};

class Application final : public Counted<IVarkoApplication> {
public:
    explicit Application(State s) : s_(std::move(s)) {}

    ComPtr<IVarkoSelection> Selection() override
    {
        return s_->call(I, "Selection", "", "",
                        [&]() -> ComPtr<IVarkoSelection> { return new korvel::Selection(s_); });
    }

    ComPtr<IVarkoDb> ActiveDb() override
    {
        return s_->call(I, "ActiveDb", "", "", [&]() -> ComPtr<IVarkoDb> { return new Db(s_); });
    }

private:
    static constexpr const char* I = "IVarkoApplication";
    State s_;
};

} // namespace

// ---------------------------------------------------------------- HostModel

HostModel::HostModel() : state_(std::make_shared<detail::HostState>()) {}
// Releases just the model's own share of the state. Interface objects still held elsewhere keep it
// alive and go on working.
HostModel::~HostModel() = default;

// Creates a new root object on each call; all of them work on the same state.
ComPtr<IVarkoApplication> HostModel::application()
{
    return new Application(state_);
}

// Layers must be registered before add() or AddObject can name them. Registering an id again
// replaces its name.
void HostModel::addLayer(const std::string& id, const std::string& name)
{
    state_->layers[id] = name;
}

void HostModel::addStyle(const std::string& id, const std::string& name)
{
    state_->styles[id] = name;
}

const std::map<std::string, std::string>& HostModel::layers() const { return state_->layers; }
const std::map<std::string, std::string>& HostModel::styles() const { return state_->styles; }

// Places a finished object on both sides, with no persist call, no listener and nothing pending.
// The checks come before the storing, so a rejected object is not added. These throw
// invalid_argument, where the interface members throw OleError.
std::string HostModel::add(ObjectData object)
{
    auto& s = *state_;
    if (object.id.empty()) {
        object.id = s.newId();
    } else {
        const auto number = ParseObjectId(object.id);
        if (!number)
            throw std::invalid_argument("map object id '" + object.id +
                                        "' is not twelve upper-case hexadecimal digits");
        if (s.working.count(object.id) || s.committed.count(object.id))
            throw std::invalid_argument("map object " + object.id + " exists already");
        // Moves the counter past a given id and never back: after "00000000001A", which is 26, the
        // next number is at least 27.
        s.nextNumber = std::max(s.nextNumber, *number + 1);
    }
    if (!s.layers.count(object.layerId))
        throw std::invalid_argument("map object " + object.id + ": unknown layer '" +
                                    object.layerId + "'");
    for (const auto& shape : object.shapes)
        if (!s.styles.count(shape.styleId))
            throw std::invalid_argument("map object " + object.id + ": unknown style '" +
                                        shape.styleId + "'");
    for (const auto& [key, value] : object.semantics)
        if (value.kind() != Variant::Kind::Text && value.kind() != Variant::Kind::Double)
            throw std::invalid_argument("map object " + object.id + ": value of " + key.table +
                                        "." + key.field + " is neither text nor double");
    // Keys are given out before the object is copied to both sides. With different keys on each
    // side, a discard would break the interfaces already handed out.
    s.keyAll(object);
    const std::string id = object.id;
    // Copy first, then move: the second line empties the local object, which is also why its id
    // was saved beforehand.
    s.committed[id] = object;
    s.working[id] = std::move(object);
    return id;
}

void HostModel::setText(const std::string& id, const std::string& table, const std::string& field,
                        const std::string& text, int32_t row)
{
    setValue(id, table, field, Variant(text), row);
}

void HostModel::setValue(const std::string& id, const std::string& table, const std::string& field,
                         const Variant& value, int32_t row)
{
    // Stricter than SetValue on the interface, which turns an Int32 into a double; here the caller
    // must pass one itself.
    if (value.kind() != Variant::Kind::Text && value.kind() != Variant::Kind::Double)
        throw std::invalid_argument("map object " + id + ": value of " + table + "." + field +
                                    " is neither text nor double");
    state_->build(id, [&](ObjectData& o) { o.semantics[SemKey{table, field, row}] = value; });
}

void HostModel::setLinked(const std::string& id, std::vector<std::string> linked)
{
    // Copied rather than moved, because build() may run this twice and the committed copy would
    // otherwise get an empty list.
    state_->build(id, [&](ObjectData& o) { o.linked = linked; });
}

// May also lower the counter; newId() then skips the numbers still in use.
void HostModel::setNextId(uint64_t number)
{
    state_->nextNumber = number;
}

uint64_t HostModel::nextId() const
{
    return state_->nextNumber;
}

// Returns the working copy, pending edits included, or null for an unknown id. The pointer stays
// good until a discard removes the object.
const ObjectData* HostModel::find(const std::string& id) const
{
    auto it = state_->working.find(id);
    return it == state_->working.end() ? nullptr : &it->second;
}

std::vector<std::string> HostModel::objectIds() const
{
    std::vector<std::string> ids;
    for (const auto& [id, o] : state_->working)
        ids.push_back(id);
    return ids;
}

// Gives the object as of the last commit, or null if it has not been committed yet. A later commit
// changes what the pointer shows.
const ObjectData* HostModel::findCommitted(const std::string& id) const
{
    auto it = state_->committed.find(id);
    return it == state_->committed.end() ? nullptr : &it->second;
}

std::vector<std::string> HostModel::committedIds() const
{
    std::vector<std::string> ids;
    for (const auto& [id, o] : state_->committed)
        ids.push_back(id);
    return ids;
}

std::vector<std::string> HostModel::pendingIds() const
{
    return {state_->dirty.begin(), state_->dirty.end()};
}

// Stores the ids as given, in their order and with any duplicates, without checking that they
// exist.
void HostModel::setSelection(std::vector<std::string> ids)
{
    state_->selection = std::move(ids);
}

const std::vector<std::string>& HostModel::selection() const
{
    return state_->selection;
}

// Does the same work as UpdateChanges, but leaves no entry in the log and is not subject to
// injected failures.
void HostModel::commit() { state_->commit(); }
void HostModel::discard() { state_->discard(); }
// Counts commits whose saving succeeded, empty ones included.
int HostModel::commitCount() const { return state_->commits; }

// Replaces the earlier callback; an empty one means that commits stay in memory.
void HostModel::setPersist(Persist persist)
{
    state_->persist = std::move(persist);
}

// Listeners run in the order they were added, after the commit has taken effect. An exception from
// one reaches the caller and skips the rest, but undoes nothing.
void HostModel::addCommitListener(CommitListener listener)
{
    state_->listeners.push_back(std::move(listener));
}

// Starting keeps the entries already there, and stopping leaves them readable; only clearLog
// empties the log.
void HostModel::startRecording() { state_->recording = true; }
void HostModel::stopRecording() { state_->recording = false; }
void HostModel::clearLog() { state_->log.clear(); }
const std::vector<HostCall>& HostModel::log() const { return state_->log; }

std::vector<std::string> HostModel::logLines() const
{
    std::vector<std::string> lines;
    for (const auto& c : state_->log)
        lines.push_back(c.text());
    return lines;
}

// Counting starts at zero when the failure is armed, so earlier calls don't count towards nth.
void HostModel::injectFailure(InjectedFailure failure)
{
    state_->failures.push_back({std::move(failure), 0});
}

// Drops the counters with the failures, so arming the same failure again starts afresh.
void HostModel::clearFailures()
{
    state_->failures.clear();
}

} // namespace korvel
