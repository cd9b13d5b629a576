/*
 * Runs one read-only SQL statement over the Paradox tables of a folder and keeps the complete
 * result in memory. Open registers each .db file as an SQLite virtual table, prepares the text
 * under an authorizer, steps through the rows and copies the cells into the query's members. The
 * px callbacks serve that run: a family is loaded when the statement first connects to its table,
 * and cursors walk the loaded rows. Afterwards no SQLite handle remains, so navigation and text
 * access work only on the copied rows and need an active query.
 */
#include "Query.h"

#include "CodePage.h"
#include "Family.h"
#include "FieldText.h"
#include "NumberFormat.h"

#include <dirent.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace korvel {

using namespace paradox;

namespace {

// A Paradox table as an eponymous, read-only SQLite virtual table: the
// statement's table names reach it through the module name, so no name from
// the folder is ever spliced into SQL text.
struct PxTable {
    // Has to stay the first member: SQLite hands back a pointer to it, and the callbacks cast that
    // pointer to the whole PxTable.
    sqlite3_vtab base{};
    Family fam;
    std::unique_ptr<CodePage> cp;
};

struct PxCursor {
    sqlite3_vtab_cursor base{};
    size_t row = 0;
};

// Doubles embedded quotes so that a field name cannot end the identifier early: a"b becomes
// "a""b".
std::string quoteIdentifier(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

// The declared type sets the affinity SQLite applies in comparisons, so it has to match what
// pxColumn returns. Dates fall under TEXT because they are delivered as formatted text.
const char* sqlType(uint8_t t)
{
    switch (t) {
    case Short: case Long: case AutoInc: case Logical: return "INTEGER";
    case Number: case Currency: case Bcd: return "REAL";
    default: return "TEXT";
    }
}

// Loads the whole family into memory and declares its columns to SQLite. Exceptions must not
// travel through SQLite's C frames, so they become an error text that SQLite frees. The unique_ptr
// gives up the table only on success; after that pxDisconnect deletes it.
int pxConnect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char** err)
{
    const std::string& path = *static_cast<std::string*>(aux);
    auto t = std::make_unique<PxTable>();
    try {
        t->fam = loadFamily(path);
        t->cp = std::make_unique<CodePage>(t->fam.db.codePage);
    } catch (const std::exception& e) {
        *err = sqlite3_mprintf("%s", e.what());
        return SQLITE_ERROR;
    }
    std::string decl = "CREATE TABLE x(";
    for (size_t i = 0; i < t->fam.db.fields.size(); ++i) {
        const auto& f = t->fam.db.fields[i];
        // Fields Id (Number) and Name (Alpha) yield CREATE TABLE x("Id" REAL, "Name" TEXT). The
        // order must follow db.fields, since pxColumn uses SQLite's column number as an index into
        // it.
        decl += (i ? ", " : "") + quoteIdentifier(t->cp->toUtf8(f.rawName)) + " " + sqlType(f.type);
    }
    decl += ")";
    int rc = sqlite3_declare_vtab(db, decl.c_str());
    if (rc != SQLITE_OK) {
        *err = sqlite3_mprintf("The fields of %s cannot be used in SQL", path.c_str());
        return rc;
    }
    *out = &t.release()->base;
    return SQLITE_OK;
}

int pxDisconnect(sqlite3_vtab* v)
{
    delete reinterpret_cast<PxTable*>(v);
    return SQLITE_OK;
}

// Claims no constraint, so SQLite tests WHERE terms and sorts by itself over full scans. The row
// count as cost still lets the planner choose a join order.
int pxBestIndex(sqlite3_vtab* v, sqlite3_index_info* info)
{
    info->estimatedCost = double(reinterpret_cast<PxTable*>(v)->fam.rows.size()) + 1;
    return SQLITE_OK;
}

int pxOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out)
{
    *out = &(new PxCursor)->base;
    return SQLITE_OK;
}

int pxClose(sqlite3_vtab_cursor* c)
{
    delete reinterpret_cast<PxCursor*>(c);
    return SQLITE_OK;
}

// Can be called repeatedly on one cursor, for instance for the inner table of a join, so it must
// rewind to the first row.
int pxFilter(sqlite3_vtab_cursor* c, int, const char*, int, sqlite3_value**)
{
    reinterpret_cast<PxCursor*>(c)->row = 0;
    return SQLITE_OK;
}

int pxNext(sqlite3_vtab_cursor* c)
{
    ++reinterpret_cast<PxCursor*>(c)->row;
    return SQLITE_OK;
}

int pxEof(sqlite3_vtab_cursor* c)
{
    auto* cur = reinterpret_cast<PxCursor*>(c);
    return cur->row >= reinterpret_cast<PxTable*>(c->pVtab)->fam.rows.size();
}

int pxColumn(sqlite3_vtab_cursor* c, sqlite3_context* ctx, int n)
{
    auto* cur = reinterpret_cast<PxCursor*>(c);
    auto* t = reinterpret_cast<PxTable*>(c->pVtab);
    const Field& f = t->fam.db.fields[size_t(n)];
    const std::string& row = t->fam.rows[cur->row].bytes;
    std::string_view v(row.data() + f.offset, f.length);
    // Blank fields become SQL NULL before any decoding, so IS NULL finds them and aggregates skip
    // them.
    if (isBlank(v)) {
        sqlite3_result_null(ctx);
        return SQLITE_OK;
    }
    switch (f.type) {
    case Short: case Long: case AutoInc: case Logical:
        sqlite3_result_int64(ctx, (long long)*decodeNumber(f.type, v, 0));
        break;
    case Number: case Currency: case Bcd: {
        auto d = decodeNumber(f.type, v, f.size);
        if (d)
            sqlite3_result_double(ctx, *d);
        else
            sqlite3_result_null(ctx);
        break;
    }
    // Year-first, zero-padded text makes string order match date order: 7 March 2004 becomes
    // 2004-03-07. SQLITE_TRANSIENT makes SQLite copy the buffer, which is gone after this block.
    case Date: {
        CivilDate d = dateFromDays(decodeLong(v));
        char b[32];
        std::snprintf(b, sizeof b, "%04d-%02d-%02d", d.year, d.month, d.day);
        sqlite3_result_text(ctx, b, -1, SQLITE_TRANSIENT);
        break;
    }
    default: {
        // The decimal point is fixed here so that SQL sees the same text under every regional
        // setting.
        std::string s = fieldText(t->fam, f, row, *t->cp, '.');
        sqlite3_result_text(ctx, s.data(), int(s.size()), SQLITE_TRANSIENT);
    }
    }
    return SQLITE_OK;
}

int pxRowid(sqlite3_vtab_cursor* c, sqlite3_int64* id)
{
    *id = sqlite3_int64(reinterpret_cast<PxCursor*>(c)->row);
    return SQLITE_OK;
}

sqlite3_module makeModule()
{
    // Members left null matter too: without xUpdate, SQLite refuses writes to these tables with
    // the "may not be modified" message that Open looks for.
    sqlite3_module m{};
    m.iVersion = 0;
    m.xCreate = nullptr;  // eponymous only: no CREATE VIRTUAL TABLE
    m.xConnect = pxConnect;
    m.xBestIndex = pxBestIndex;
    m.xDisconnect = pxDisconnect;
    m.xDestroy = pxDisconnect;
    m.xOpen = pxOpen;
    m.xClose = pxClose;
    m.xFilter = pxFilter;
    m.xNext = pxNext;
    m.xEof = pxEof;
    m.xColumn = pxColumn;
    m.xRowid = pxRowid;
    return m;
}

// SQLite keeps the pointer to this structure, so it needs static lifetime.
const sqlite3_module kModule = makeModule();

struct Guard {
    // The first refused action code, or 0 if nothing was refused; Open uses it to tell a forbidden
    // statement from a faulty one.
    int denied = 0;
};

int authorize(void* p, int action, const char* a, const char*, const char*, const char*)
{
    auto* g = static_cast<Guard*>(p);
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    case SQLITE_FUNCTION:
        if (a && sqlite3_stricmp(a, "load_extension") == 0)
            break;
        return SQLITE_OK;
    case SQLITE_UPDATE:
        // SQLite's own check when it connects an eponymous virtual table; a
        // statement that writes the schema is refused as not read-only.
        if (a && sqlite3_stricmp(a, "sqlite_master") == 0)
            return SQLITE_OK;
        break;
    default:
        break;
    }
    if (!g->denied)
        g->denied = action;
    return SQLITE_DENY;
}

struct Db {
    sqlite3* db = nullptr;
    ~Db() { sqlite3_close_v2(db); }
};

struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

// Changes only A to Z, independent of the locale, so the bytes of non-ASCII file names stay
// intact.
std::string lowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

} // namespace

Query::Query(std::string componentName) : name_(std::move(componentName)) {}
Query::~Query() = default;

// Never returns; callers rely on the throw and have no code for carrying on after it.
void Query::fail(const std::string& message) const { throw DatabaseError(name_ + ": " + message); }

void Query::requireOpen() const
{
    if (!active_)
        fail("Cannot perform this operation on a closed dataset");
}

// Unlike SetSQL, a different folder is refused while the query is open; setting the same one again
// does nothing.
void Query::SetDatabaseName(const std::string& folder)
{
    if (folder == databaseName_)
        return;
    if (active_)
        fail("Cannot perform this operation on an open dataset");
    databaseName_ = folder;
}

void Query::SetSQL(const std::vector<std::string>& lines)
{
    // Changing the text of an open query closes it, as TQuery does.
    if (active_ && lines != sql_)
        Close();
    sql_ = lines;
}

// Folder and SQL text are kept, so the query can be opened again. A closed query returns early and
// sends no change notice.
void Query::Close()
{
    if (!active_)
        return;
    active_ = false;
    columns_.clear();
    rows_.clear();
    row_ = 0;
    changed();
}

void Query::Open()
{
    if (active_)
        return;
    std::string folder = databaseName_;
    if (folder.empty()) {
        char buf[4096];
        folder = getcwd(buf, sizeof buf) ? buf : ".";
    }
    std::string text;
    // The line break keeps a "--" comment from swallowing the line that follows it.
    for (const auto& l : sql_)
        text += l + "\n";

    // Declared before the statement so that it is destroyed after it; its destructor also releases
    // the handle of a failed open.
    Db db;
    if (sqlite3_open_v2(":memory:", &db.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        fail("Cannot start the SQL engine");
    int off = 0;
    // These settings close off extensions, schema tricks, triggers, views and attached files in
    // addition to the authorizer. The last argument merely receives the resulting state, which is
    // not used.
    sqlite3_db_config(db.db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &off);
    sqlite3_db_config(db.db, SQLITE_DBCONFIG_DEFENSIVE, 1, &off);
    sqlite3_db_config(db.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &off);
    sqlite3_db_config(db.db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &off);
    sqlite3_db_config(db.db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, &off);
    sqlite3_limit(db.db, SQLITE_LIMIT_ATTACHED, 0);

    DIR* d = ::opendir(folder.c_str());
    if (!d)
        fail("Directory does not exist: " + folder);
    std::vector<std::unique_ptr<std::string>> paths;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // Points.DB matches whatever its case and becomes the table Points; a file called just
        // ".db" would leave an empty name. Registering reads no table data, so an unreadable table
        // matters only to statements that name it.
        if (n.size() <= 3 || lowerAscii(n.substr(n.size() - 3)) != ".db")
            continue;
        auto* path = new std::string(folder + "/" + n);
        // SQLite owns the path from here and calls the deleter when the module is dropped, and
        // also when the registration fails.
        sqlite3_create_module_v2(db.db, n.substr(0, n.size() - 3).c_str(), &kModule, path,
                                 [](void* p) { delete static_cast<std::string*>(p); });
    }
    ::closedir(d);

    // Must outlive the statement, because SQLite may call the authorizer again if it recompiles
    // during a step.
    Guard guard;
    sqlite3_set_authorizer(db.db, authorize, &guard);
    Stmt st;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db.db, text.c_str(), int(text.size()), &st.s, &tail);
    if (rc != SQLITE_OK) {
        std::string msg = sqlite3_errmsg(db.db);
        if (guard.denied || msg.find("may not be modified") != std::string::npos)
            fail("The query is read-only: the statement would change data or the database, and was not run");
        // The prefix is 15 characters long, so "no such table: Koord" leaves "Koord" for the
        // message.
        if (msg.rfind("no such table: ", 0) == 0)
            fail("Table does not exist: " + msg.substr(15) + " (in " + folder + ")");
        fail("Invalid SQL statement: " + msg);
    }
    // Empty text or text of comments alone prepares without error but gives no statement.
    if (!st.s)
        fail("The SQL text holds no statement");
    // SQLite compiles only the first statement and points tail behind it. Blanks and extra
    // semicolons may follow, so "SELECT 1;;" passes and "SELECT 1; SELECT 2" does not.
    for (const char* p = tail; p && *p; ++p)
        if (!std::isspace(uint8_t(*p)) && *p != ';')
            fail("The SQL text holds more than one statement");
    if (!sqlite3_stmt_readonly(st.s))
        fail("The query is read-only: the statement would change data or the database, and was not run");

    std::vector<std::string> columns;
    for (int i = 0; i < sqlite3_column_count(st.s); ++i)
        columns.push_back(sqlite3_column_name(st.s, i));
    std::vector<std::vector<Cell>> rows;
    // Rows gather in local variables, so a failure halfway throws with the query still closed and
    // its members untouched.
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        std::vector<Cell> r(columns.size());
        for (size_t i = 0; i < columns.size(); ++i) {
            int c = int(i);
            switch (sqlite3_column_type(st.s, c)) {
            case SQLITE_INTEGER: r[i].kind = Cell::Kind::Integer; r[i].integer = sqlite3_column_int64(st.s, c); break;
            case SQLITE_FLOAT: r[i].kind = Cell::Kind::Real; r[i].real = sqlite3_column_double(st.s, c); break;
            // The cell keeps its default kind, which text() turns into an empty string.
            case SQLITE_NULL: break;
            default:
                r[i].kind = Cell::Kind::Text;
                r[i].text.assign(reinterpret_cast<const char*>(sqlite3_column_text(st.s, c)),
                                 size_t(sqlite3_column_bytes(st.s, c)));
            }
        }
        rows.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE)
        fail(std::string("The statement failed: ") + sqlite3_errmsg(db.db));
    columns_ = std::move(columns);
    rows_ = std::move(rows);
    row_ = 0;
    // Set once the result is in place and before changed(), so that anything reacting to the
    // notice can already read the rows.
    active_ = true;
    changed();
}

void Query::First()
{
    requireOpen();
    row_ = 0;
    changed();
}

void Query::Next()
{
    requireOpen();
    // Stops one past the last row, the position where Eof is true. An empty result is at Eof
    // directly after Open.
    if (row_ < int(rows_.size()))
        ++row_;
    changed();
}

bool Query::Eof() const
{
    requireOpen();
    return row_ >= int(rows_.size());
}

int Query::RecordCount() const
{
    requireOpen();
    return int(rows_.size());
}

int Query::FieldCount() const
{
    requireOpen();
    return int(columns_.size());
}

std::string Query::FieldName(int position) const
{
    requireOpen();
    if (position < 0 || position >= int(columns_.size()))
        fail("Field index out of range");
    return columns_[size_t(position)];
}

// Real numbers get the regional decimal separator here, at display time only. NULL and empty text
// both come out as an empty string.
std::string Query::text(const Cell& c)
{
    switch (c.kind) {
    case Cell::Kind::Integer: return std::to_string(c.integer);
    case Cell::Kind::Real: return FormatGeneral(c.real, RegionalDecimalSeparator());
    case Cell::Kind::Text: return c.text;
    default: return {};
    }
}

// Past the last row this returns an empty string, whereas a bad column position throws even there.
std::string Query::AsString(int position) const
{
    requireOpen();
    if (position < 0 || position >= int(columns_.size()))
        fail("Field index out of range");
    if (row_ >= int(rows_.size()))
        return {};
    return text(rows_[size_t(row_)][size_t(position)]);
}

// Reads any row without moving the current one; unlike AsString, a row outside the result throws.
std::string Query::CellText(int row, int position) const
{
    requireOpen();
    if (position < 0 || position >= int(columns_.size()) || row < 0 || row >= int(rows_.size()))
        fail("Field index out of range");
    return text(rows_[size_t(row)][size_t(position)]);
}

} // namespace korvel
