#pragma once

// The host's map as the add-in sees it through the Varko interfaces, held in
// memory. Edits made through the interfaces stay pending until UpdateChanges
// commits them; the host itself (its view, its map database, tests) works on
// the model directly through the methods of HostModel.

#include "Varko_TLB.h"

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvel {

struct Vertex {
    double x = 0;
    double y = 0;
    double convexity = 0; // the bulge of the segment that starts here
    bool operator==(const Vertex&) const = default;
};

struct PartData {
    std::vector<Vertex> vertices{};
    bool closed = false;
    uint64_t key = 0; // identity behind handed-out parts; the model assigns it
};

struct ShapeData {
    std::string styleId{};
    std::vector<PartData> parts{};
    bool hasContour = true; // a shape without a contour (a bare label) has no parts
    uint64_t key = 0;
};

struct SemKey {
    std::string table{};
    std::string field{};
    int32_t row = 0;
    auto operator<=>(const SemKey&) const = default;
};

struct ObjectData {
    std::string id{}; // twelve upper-case hexadecimal digits; empty: the model numbers it
    std::string layerId{};
    std::vector<ShapeData> shapes{};
    std::map<SemKey, Variant> semantics{}; // values are text or double
    std::vector<std::string> linked{};
};

struct Bounds {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// Measures of one contour part. A segment with a non-zero convexity is an arc
// whose bulge (tan of a quarter of its included angle, positive counter-
// clockwise) is that convexity. An open part is measured as a figure closed
// by a straight segment for its area, without that segment for its perimeter.
double PartArea(const PartData& part);
double PartPerimeter(const PartData& part);
// The rectangle of all vertices of the object; all zero for an object without any.
Bounds ObjectBounds(const ObjectData& object);

// "000000000001" for 1.
std::string FormatObjectId(uint64_t number);
// The number of a twelve-digit upper-case hexadecimal identifier; empty for anything else.
std::optional<uint64_t> ParseObjectId(const std::string& id);

// One call through the interfaces, as the recorder logged it.
struct HostCall {
    std::string interfaceName{}; // "IVarkoContourPart"
    std::string member{};      // "GetVertex"
    std::string arguments{};   // "0", "'000000000001'", "-1, 1.5, 2, 0"
    std::string objectId{};    // the map object the call works on; empty above object level
    bool failed = false;       // the call threw OleError
    // "IVarkoContourPart.GetVertex(0)"
    std::string text() const;
};

// Makes calls fail as a broken or refusing host would.
struct InjectedFailure {
    std::string call{};     // "IVarkoSemData.GetText"
    std::string objectId{}; // only calls on this object; empty: any
    int nth = 0;          // fail only the nth matching call from now (1 = the next); 0: every one
    std::string description = "Отказ хоста";
    HRESULT status = E_FAIL;
};

namespace detail {
struct HostState;
}

class HostModel {
public:
    HostModel();
    ~HostModel();
    HostModel(const HostModel&) = delete;
    HostModel& operator=(const HostModel&) = delete;

    // The object handed to an add-in's Start. Every handle reached from it
    // keeps the model's state alive.
    ComPtr<IVarkoApplication> application();

    // Layers and styles: identifier -> name.
    void addLayer(const std::string& id, const std::string& name);
    void addStyle(const std::string& id, const std::string& name);
    const std::map<std::string, std::string>& layers() const;
    const std::map<std::string, std::string>& styles() const;

    // Building the map directly: committed at once, not recorded, no pending
    // edit. Throws std::invalid_argument naming a bad identifier, layer or style.
    // Returns the object's identifier (the next free one when it had none).
    std::string add(ObjectData object);
    void setText(const std::string& id, const std::string& table, const std::string& field,
                 const std::string& text, int32_t row = 0);
    void setValue(const std::string& id, const std::string& table, const std::string& field,
                  const Variant& value, int32_t row = 0);
    void setLinked(const std::string& id, std::vector<std::string> linked);
    // The number the next new object gets (never below one past the highest in use).
    void setNextId(uint64_t number);
    uint64_t nextId() const;

    // The map as reads through the interfaces see it (pending edits included).
    const ObjectData* find(const std::string& id) const;
    std::vector<std::string> objectIds() const;
    // The committed map.
    const ObjectData* findCommitted(const std::string& id) const;
    std::vector<std::string> committedIds() const;
    // Objects with edits not yet committed.
    std::vector<std::string> pendingIds() const;

    void setSelection(std::vector<std::string> ids);
    const std::vector<std::string>& selection() const;

    // UpdateChanges without the recorder; discard() drops every pending edit.
    void commit();
    void discard();
    int commitCount() const;

    // Called by a commit with every object it makes permanent, before the
    // model takes them as committed; a throw leaves the edits pending and
    // fails UpdateChanges with the thrown description.
    using Persist = std::function<void(const std::vector<const ObjectData*>& changed)>;
    void setPersist(Persist persist);
    // Called after each commit with the identifiers it committed.
    using CommitListener = std::function<void(const std::vector<std::string>& ids)>;
    void addCommitListener(CommitListener listener);

    // The recorder. Off until started; the building methods above are never logged.
    void startRecording();
    void stopRecording();
    void clearLog();
    const std::vector<HostCall>& log() const;
    std::vector<std::string> logLines() const;

    void injectFailure(InjectedFailure failure);
    void clearFailures();

private:
    std::shared_ptr<detail::HostState> state_;
};

} // namespace korvel
