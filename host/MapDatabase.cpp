/*
 * Keeps an SQLite map file and a HostModel in step. open() checks the file and then fills the
 * model from it, while create() writes the model's committed map into a new file. Both end by
 * giving the model a callback to persist(), which runs writeObject() for each changed object
 * inside one transaction. An object is spread over six tables keyed by its identifier, and load()
 * puts it together again from them. The model is held by reference and used in the destructor, so
 * it has to outlive the MapDatabase.
 */
#include "MapDatabase.h"

#include <sqlite3.h>

#include <filesystem>
#include <utility>

namespace korvel {

namespace {

// The keys below objects start with the object's identifier, and WITHOUT ROWID stores rows in key
// order, so one object's rows lie together and deleting or reading them in order is cheap. The
// value column of semantics has no type on purpose: SQLite then keeps the text "12" as text and
// 12.0 as a number, and load() tells them apart by that. The inserts in Statements are positional,
// so they depend on the column order here.
const char* const Schema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE layers(id TEXT PRIMARY KEY, name TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE styles(id TEXT PRIMARY KEY, name TEXT NOT NULL, rgb INTEGER NOT NULL,
                    label INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE objects(id TEXT PRIMARY KEY, layer TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE shapes(object TEXT NOT NULL, shape INTEGER NOT NULL, style TEXT NOT NULL,
                    has_contour INTEGER NOT NULL, PRIMARY KEY(object, shape)) WITHOUT ROWID;
CREATE TABLE parts(object TEXT NOT NULL, shape INTEGER NOT NULL, part INTEGER NOT NULL,
                   closed INTEGER NOT NULL, PRIMARY KEY(object, shape, part)) WITHOUT ROWID;
CREATE TABLE vertices(object TEXT NOT NULL, shape INTEGER NOT NULL, part INTEGER NOT NULL,
                      vertex INTEGER NOT NULL, x REAL NOT NULL, y REAL NOT NULL,
                      convexity REAL NOT NULL,
                      PRIMARY KEY(object, shape, part, vertex)) WITHOUT ROWID;
CREATE TABLE semantics(object TEXT NOT NULL, tbl TEXT NOT NULL, field TEXT NOT NULL,
                       row INTEGER NOT NULL, value NOT NULL,
                       PRIMARY KEY(object, tbl, field, row)) WITHOUT ROWID;
CREATE TABLE links(object TEXT NOT NULL, position INTEGER NOT NULL, linked TEXT NOT NULL,
                   PRIMARY KEY(object, position)) WITHOUT ROWID;
)sql";

// createSchema() stores this in meta and checkMap() compares it, so a changed string makes
// existing maps be refused.
constexpr const char* ApplicationName = "varko map";

// Owns one prepared statement. Parameters count from 1, result columns from 0. Bound values
// survive the reset in step(), so a statement can be run again after rebinding just what changed.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql)
    {
        // The persistent flag tells SQLite that the statement will be kept and reused. On failure
        // s_ stays null, so the throw leaves nothing to finalize.
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may be gone before
        // step(). An empty string is bound as empty text, not NULL, and so satisfies NOT NULL.
        sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, int64_t n)
    {
        sqlite3_bind_int64(s_, i, n);
        return *this;
    }
    Stmt& bind(int i, double d)
    {
        sqlite3_bind_double(s_, i, d);
        return *this;
    }

    // One row of a query; false at the end.
    bool step()
    {
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW)
            return true;
        const bool done = rc == SQLITE_DONE;
        // Resetting at the end and on an error makes the statement ready for the next bind and
        // releases its locks. The reset reports the failed step's error again, so the message read
        // below is still the right one.
        sqlite3_reset(s_);
        if (!done)
            throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(s_)));
        return false;
    }
    // Steps until the statement resets itself. A write needs one step; after a query that was read
    // partly, this drains the remaining rows.
    void run()
    {
        while (step()) {
        }
    }

    std::string text(int i) const
    {
        // The text is fetched before its length, because the fetch may convert the value and the
        // length must be that of the converted text. NULL reads as an empty string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
        return p ? std::string(p, sqlite3_column_bytes(s_, i)) : std::string();
    }
    int64_t integer(int i) const { return sqlite3_column_int64(s_, i); }
    double real(int i) const { return sqlite3_column_double(s_, i); }
    int type(int i) const { return sqlite3_column_type(s_, i); }

private:
    sqlite3_stmt* s_ = nullptr;
};

} // namespace

// The statements that saving reuses. Preparing them needs the tables to exist, and they must be
// finalized before the connection closes. The child tables use a plain INSERT, so an object's old
// rows have to be dropped first. BEGIN IMMEDIATE takes the write lock at once, so a competing
// writer makes a save fail before it has changed a row.
struct MapDatabase::Statements {
    explicit Statements(sqlite3* db)
        : object(db, "INSERT OR REPLACE INTO objects(id, layer) VALUES(?1, ?2)"),
          dropShapes(db, "DELETE FROM shapes WHERE object = ?1"),
          dropParts(db, "DELETE FROM parts WHERE object = ?1"),
          dropVertices(db, "DELETE FROM vertices WHERE object = ?1"),
          dropSemantics(db, "DELETE FROM semantics WHERE object = ?1"),
          dropLinks(db, "DELETE FROM links WHERE object = ?1"),
          shape(db, "INSERT INTO shapes VALUES(?1, ?2, ?3, ?4)"),
          part(db, "INSERT INTO parts VALUES(?1, ?2, ?3, ?4)"),
          vertex(db, "INSERT INTO vertices VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
          semantic(db, "INSERT INTO semantics VALUES(?1, ?2, ?3, ?4, ?5)"),
          link(db, "INSERT INTO links VALUES(?1, ?2, ?3)"),
          begin(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT")
    {
    }
    Stmt object, dropShapes, dropParts, dropVertices, dropSemantics, dropLinks;
    Stmt shape, part, vertex, semantic, link;
    Stmt begin, commit;
};

MapDatabase::MapDatabase(std::string path, HostModel& model) : path_(std::move(path)), model_(model) {}

MapDatabase::~MapDatabase()
{
    // The callback goes first because it holds a raw pointer to this object. Then the statements
    // are finalized, then the connection closes. This also runs when open() or create() throws
    // halfway: an empty st_ and a null db_ are both accepted.
    model_.setPersist(nullptr);
    st_.reset();
    sqlite3_close_v2(db_);
}

void MapDatabase::fail(const std::string& what)
{
    // Adds SQLite's own reason when the connection still holds an error, so call this before
    // another SQLite call replaces it. Checks that fail on content alone get no reason in
    // brackets.
    std::string reason = db_ && sqlite3_errcode(db_) != SQLITE_OK ? sqlite3_errmsg(db_) : "";
    throw MapFileError("Карта «" + path_ + "»: " + what + (reason.empty() ? "" : " (" + reason + ")"));
}

void MapDatabase::exec(const char* sql)
{
    // sqlite3_exec allocates the message, which must be copied and freed before the throw. It can
    // be null, and then the connection's last message is used.
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw std::runtime_error(text);
    }
}

void MapDatabase::openFile(bool creating)
{
    // Without the create flag a missing file is an error instead of a new empty database. SQLite
    // does not read the content yet, so a file of another format is noticed in checkMap().
    const int flags = SQLITE_OPEN_READWRITE | (creating ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK)
        fail(creating ? "файл не создаётся" : "файл не открывается");
    sqlite3_extended_result_codes(db_, 1);
}

// Must run outside a transaction, since the journal mode cannot switch to WAL inside one. The mode
// is recorded in the file, which is why open() calls this after checkMap(): a foreign database is
// refused before it is altered.
void MapDatabase::configure()
{
    try {
        exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = OFF;");
    } catch (const std::exception& e) {
        fail(std::string("не удалось включить журнал WAL: ") + e.what());
    }
}

// The setting belongs to the connection and is not stored in the file, so it has to be chosen
// again after each open.
void MapDatabase::setSync(Sync sync)
{
    exec(sync == Sync::Full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
}

void MapDatabase::createSchema()
{
    exec(Schema);
    exec(("PRAGMA application_id = " + std::to_string(ApplicationId)).c_str());
    exec(("PRAGMA user_version = " + std::to_string(SchemaVersion)).c_str());
    Stmt meta(db_, "INSERT INTO meta VALUES(?1, ?2)");
    meta.bind(1, std::string("application")).bind(2, std::string(ApplicationName)).run();
    meta.bind(1, std::string("schema")).bind(2, std::to_string(SchemaVersion)).run();
}

// Goes from cheap header checks to a scan of the file, so the message names the most specific
// cause. Nothing is written here.
void MapDatabase::checkMap()
{
    int64_t appId = 0;
    int64_t version = 0;
    try {
        Stmt a(db_, "PRAGMA application_id");
        if (a.step())
            appId = a.integer(0);
        a.run();
        Stmt v(db_, "PRAGMA user_version");
        if (v.step())
            version = v.integer(0);
        v.run();
    } catch (const std::exception&) {
        const int code = sqlite3_errcode(db_) & 0xff;
        if (code == SQLITE_NOTADB)
            fail("это не карта varko: файл не база данных SQLite");
        fail("файл повреждён или обрезан");
    }
    // SQLite takes a zero-length file for a valid empty database with both numbers 0, so it needs
    // its own test before the application check.
    if (appId == 0 && std::filesystem::file_size(path_) == 0)
        fail("это не карта varko: файл пуст");
    if (appId != ApplicationId)
        fail("это не карта varko: база SQLite другого приложения");
    // Accepted versions run from 1 to SchemaVersion. With SchemaVersion 1, a file marked 2 is
    // refused here and one marked 0 by the next check.
    if (version > SchemaVersion)
        fail("карта записана более новой версией varko (схема " + std::to_string(version) +
             ", эта версия понимает до " + std::to_string(SchemaVersion) + ")");
    if (version < 1)
        fail("у карты нет версии схемы");
    std::string check;
    try {
        Stmt q(db_, "PRAGMA quick_check");
        // A healthy file gives the single row "ok"; otherwise each row describes a problem and
        // they are joined. No rows at all leaves the string empty, which is refused too.
        while (q.step())
            check += (check.empty() ? "" : "; ") + q.text(0);
    } catch (const std::exception&) {
        fail("файл повреждён или обрезан");
    }
    if (check != "ok")
        throw MapFileError("Карта «" + path_ + "»: файл повреждён или обрезан (" + check + ")");
    try {
        Stmt m(db_, "SELECT value FROM meta WHERE key = 'application'");
        if (!m.step() || m.text(0) != ApplicationName)
            fail("это не карта varko: нет отметки приложения");
        // The first handler lets the refusal thrown inside the try block pass unchanged. A missing
        // meta table fails in the prepare instead and ends in the general handler.
        m.run();
    } catch (const MapFileError&) {
        throw;
    } catch (const std::exception&) {
        fail("это не карта varko: нет таблицы meta");
    }
}

std::unique_ptr<MapDatabase> MapDatabase::open(const std::string& path, HostModel& model)
{
    if (!std::filesystem::exists(path))
        throw MapFileError("Карта «" + path + "»: файл не найден");
    if (!model.objectIds().empty())
        throw std::logic_error("a map opens only into an empty model");
    // The constructor is private, so make_unique cannot be used. From here on a throw destroys the
    // object and closes the file.
    std::unique_ptr<MapDatabase> db(new MapDatabase(path, model));
    db->openFile(false);
    db->checkMap();
    db->configure();
    db->load();
    db->st_ = std::make_unique<Statements>(db->db_);
    auto* self = db.get();
    // Set after load(), so filling the model cannot write the same rows back. The raw pointer
    // stays valid when the unique_ptr is moved, because the object itself stays put.
    model.setPersist([self](const std::vector<const ObjectData*>& changed) { self->persist(changed); });
    return db;
}

std::unique_ptr<MapDatabase> MapDatabase::create(const std::string& path, HostModel& model,
                                                 const StyleLooks& looks)
{
    if (std::filesystem::exists(path))
        throw MapFileError("Карта «" + path + "»: файл уже существует");
    std::unique_ptr<MapDatabase> db(new MapDatabase(path, model));
    db->looks_ = looks;
    db->openFile(true);
    try {
        // One transaction covers the schema and the whole map; if a step throws, closing the
        // connection rolls it back. The statements are prepared between the two steps, since they
        // need the tables and writeObject() needs them.
        db->exec("BEGIN");
        db->createSchema();
        db->st_ = std::make_unique<Statements>(db->db_);
        db->writeAll();
        db->exec("COMMIT");
    } catch (const std::exception& e) {
        db->fail(std::string("не удалось записать карту: ") + e.what());
    }
    db->configure();
    auto* self = db.get();
    model.setPersist([self](const std::vector<const ObjectData*>& changed) { self->persist(changed); });
    return db;
}

void MapDatabase::writeAll()
{
    Stmt layer(db_, "INSERT INTO layers VALUES(?1, ?2)");
    for (const auto& [id, name] : model_.layers())
        layer.bind(1, id).bind(2, name).run();
    Stmt style(db_, "INSERT INTO styles VALUES(?1, ?2, ?3, ?4)");
    for (const auto& [id, name] : model_.styles()) {
        // A style without a given look gets the default, for example rgb 0x404040 and no label. It
        // is stored in looks_ as well, so looks() agrees with the file.
        auto look = looks_.count(id) ? looks_.at(id) : StyleLook{};
        looks_[id] = look;
        style.bind(1, id).bind(2, name).bind(3, int64_t(look.rgb)).bind(4, int64_t(look.label)).run();
    }
    for (const auto& id : model_.committedIds())
        writeObject(*model_.findCommitted(id));
}

// Replaces all rows of one object; the caller must have a transaction open, or each statement
// would commit by itself. Deleting first matters when geometry shrinks: going from five vertices
// to three, rows 3 and 4 would otherwise remain and rows 0 to 2 would collide with the old keys.
void MapDatabase::writeObject(const ObjectData& o)
{
    auto& s = *st_;
    for (Stmt* drop : {&s.dropShapes, &s.dropParts, &s.dropVertices, &s.dropSemantics, &s.dropLinks})
        drop->bind(1, o.id).run();
    s.object.bind(1, o.id).bind(2, o.layerId).run();
    for (size_t si = 0; si < o.shapes.size(); ++si) {
        const auto& shape = o.shapes[si];
        s.shape.bind(1, o.id).bind(2, int64_t(si)).bind(3, shape.styleId).bind(4, int64_t(shape.hasContour)).run();
        for (size_t pi = 0; pi < shape.parts.size(); ++pi) {
            const auto& part = shape.parts[pi];
            s.part.bind(1, o.id).bind(2, int64_t(si)).bind(3, int64_t(pi)).bind(4, int64_t(part.closed)).run();
            for (size_t vi = 0; vi < part.vertices.size(); ++vi) {
                const auto& v = part.vertices[vi];
                s.vertex.bind(1, o.id).bind(2, int64_t(si)).bind(3, int64_t(pi)).bind(4, int64_t(vi))
                    .bind(5, v.x).bind(6, v.y).bind(7, v.convexity).run();
            }
        }
    }
    for (const auto& [key, value] : o.semantics) {
        s.semantic.bind(1, o.id).bind(2, key.table).bind(3, key.field).bind(4, int64_t(key.row));
        // The bound type is what load() later uses to restore the kind, so a value that is not
        // text is stored as a double.
        if (value.kind() == Variant::Kind::Text)
            s.semantic.bind(5, value.text());
        else
            s.semantic.bind(5, value.toDouble());
        s.semantic.run();
    }
    // The position keeps the order of the links and lets the same identifier occur twice.
    for (size_t i = 0; i < o.linked.size(); ++i)
        s.link.bind(1, o.id).bind(2, int64_t(i)).bind(3, o.linked[i]).run();
}

void MapDatabase::persist(const std::vector<const ObjectData*>& changed)
{
    if (changed.empty())
        return;
    try {
        st_->begin.run();
        for (const auto* o : changed)
            writeObject(*o);
        st_->commit.run();
    } catch (const std::exception& e) {
        // Autocommit is on when no transaction is open, because BEGIN failed or SQLite already
        // rolled back; a ROLLBACK would then be an error itself. A transaction left open would
        // make the next BEGIN fail. The exception has its own copy of the reason, so the rollback
        // cannot overwrite it.
        if (!sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw MapFileError("карта «" + path_ + "» не записана: " + e.what());
    }
}

// Layers and styles go into the model first because add() rejects objects that name unknown ones.
// Objects are collected in a local map and added at the end, when their rows from all tables are
// in place.
void MapDatabase::load()
{
    std::map<std::string, ObjectData> objects;
    // Looks up without inserting, so a row whose object is absent stops the load instead of
    // creating an object without a layer.
    auto objectOf = [&](const std::string& id) -> ObjectData& {
        auto it = objects.find(id);
        if (it == objects.end())
            throw MapFileError("Карта «" + path_ + "»: запись геометрии или семантики объекта «" + id +
                               "» без самого объекта");
        return it->second;
    };
    try {
        Stmt layers(db_, "SELECT id, name FROM layers");
        while (layers.step())
            model_.addLayer(layers.text(0), layers.text(1));
        Stmt styles(db_, "SELECT id, name, rgb, label FROM styles");
        while (styles.step()) {
            model_.addStyle(styles.text(0), styles.text(1));
            looks_[styles.text(0)] = StyleLook{uint32_t(styles.integer(2)), styles.integer(3) != 0};
        }
        Stmt obj(db_, "SELECT id, layer FROM objects");
        while (obj.step())
            objects[obj.text(0)] = ObjectData{.id = obj.text(0), .layerId = obj.text(1)};
        // Rows come in key order, so each shape, part and vertex arrives at its index.
        Stmt shapes(db_, "SELECT object, shape, style, has_contour FROM shapes ORDER BY object, shape");
        while (shapes.step())
            objectOf(shapes.text(0)).shapes.push_back(
                ShapeData{.styleId = shapes.text(2), .hasContour = shapes.integer(3) != 0});
        Stmt parts(db_, "SELECT object, shape, part, closed FROM parts ORDER BY object, shape, part");
        // The stored numbers are used as vector indexes, and at() catches gaps. If an object has
        // shapes 0 and 2, they land at 0 and 1, so a part of shape 2 throws out_of_range, reported
        // below as broken numbering.
        while (parts.step())
            objectOf(parts.text(0)).shapes.at(parts.integer(1)).parts.push_back(
                PartData{.closed = parts.integer(3) != 0});
        Stmt vertices(db_, "SELECT object, shape, part, x, y, convexity FROM vertices "
                           "ORDER BY object, shape, part, vertex");
        while (vertices.step())
            objectOf(vertices.text(0)).shapes.at(vertices.integer(1)).parts.at(vertices.integer(2))
                .vertices.push_back(Vertex{vertices.real(3), vertices.real(4), vertices.real(5)});
        Stmt sem(db_, "SELECT object, tbl, field, row, value FROM semantics");
        while (sem.step()) {
            Variant value = sem.type(4) == SQLITE_TEXT ? Variant(sem.text(4)) : Variant(sem.real(4));
            objectOf(sem.text(0)).semantics[SemKey{sem.text(1), sem.text(2), int32_t(sem.integer(3))}] = value;
        }
        Stmt links(db_, "SELECT object, linked FROM links ORDER BY object, position");
        while (links.step())
            objectOf(links.text(0)).linked.push_back(links.text(1));
        for (auto& [id, o] : objects)
            model_.add(std::move(o));
    } catch (const MapFileError&) {
        throw;
    } catch (const std::out_of_range&) {
        throw MapFileError("Карта «" + path_ + "»: нумерация форм или частей нарушена");
    } catch (const std::exception& e) {
        throw MapFileError("Карта «" + path_ + "»: не читается: " + e.what());
    }
}

} // namespace korvel
