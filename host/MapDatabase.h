#pragma once

// A map stored in one SQLite file. Opening loads it into a HostModel; from
// then on every commit of the model (UpdateChanges) is written in one
// transaction before the model takes it as committed, so a killed process
// loses only what was never committed and never leaves half an object.

#include "HostModel.h"

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

struct sqlite3;

namespace korvel {

// A file that cannot be opened as a map, or a write that failed. The message
// names the file.
class MapFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How the view draws the shapes of a style.
struct StyleLook {
    uint32_t rgb = 0x404040;
    bool label = false; // a label: its first segment carries the object's label text
};
using StyleLooks = std::map<std::string, StyleLook>;

class MapDatabase {
public:
    static constexpr int SchemaVersion = 1;
    static constexpr int32_t ApplicationId = 0x564B4D50; // "VKMP"

    // Opens an existing map file and loads layers, styles and objects into
    // `model`, which must be empty.
    static std::unique_ptr<MapDatabase> open(const std::string& path, HostModel& model);
    // Writes the model's committed map into a new file (an existing one is
    // refused) and keeps the model's later commits going there.
    static std::unique_ptr<MapDatabase> create(const std::string& path, HostModel& model,
                                               const StyleLooks& looks = {});
    ~MapDatabase();
    MapDatabase(const MapDatabase&) = delete;
    MapDatabase& operator=(const MapDatabase&) = delete;

    const std::string& path() const { return path_; }
    const StyleLooks& looks() const { return looks_; }

    // FULL makes a commit survive a power loss too, at the price of a second
    // flush per commit; NORMAL (the default) survives a killed process.
    enum class Sync { Normal, Full };
    void setSync(Sync sync);

private:
    MapDatabase(std::string path, HostModel& model);
    void openFile(bool creating);
    void configure();
    void createSchema();
    void checkMap();
    void load();
    void writeAll();
    void persist(const std::vector<const ObjectData*>& changed);
    void writeObject(const ObjectData& object);
    void exec(const char* sql);
    [[noreturn]] void fail(const std::string& what);

    struct Statements;
    std::string path_;
    HostModel& model_;
    sqlite3* db_ = nullptr;
    std::unique_ptr<Statements> st_;
    StyleLooks looks_;
};

} // namespace korvel
