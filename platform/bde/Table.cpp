/*
 * Serves a Paradox table from an in-memory copy of its rows. Open completes any leftover journal,
 * loads the files and sorts row numbers into an order; the cursor is a position in that order, not
 * a row number. Edit copies the current row to a buffer, SetAsString changes the buffer, and Post
 * writes the changed row straight to the table file or, when an index is affected, to a journal.
 * Flush completes the journaled rows and their indexes, and Close runs it before dropping the
 * state.
 */
#include "Table.h"

#include "CodePage.h"
#include "Family.h"
#include "FieldText.h"
#include "Journal.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace korvel {

using namespace paradox;

// Exists only while the table is open, so a null impl_ means closed. With an active index, keys
// and order have equal length and keys ascends, which the binary searches in reposition and
// FindKey rely on. Without one, order is plain row order and keys is empty.
struct Table::Impl {
    Family fam;
    std::unique_ptr<CodePage> cp;
    char separator = '.';
    // Points into fam.indexes, so it must be looked up again whenever that vector is replaced.
    // Null means no index is active.
    const IndexFiles* active = nullptr;
    // Rows in the active order, and the sort keys that give it.
    std::vector<uint32_t> order;
    std::vector<std::string> keys;  // keys[i] belongs to order[i]
    // An index into order; order.size() means past the last row.
    size_t pos = 0;
    bool editing = false;
    // The whole record being edited; meaningful only while editing is true.
    std::string editBuffer;
    // Rows whose posted bytes still wait in the journal for Flush.
    std::set<uint32_t> pending;
    std::set<size_t> staleIndexes;  // positions in fam.indexes
    // Created by the first Post that needs it and reset by Flush; null means there is nothing to
    // flush.
    std::unique_ptr<Journal> journal;

    // Joins the key fields into one string whose plain comparison gives the index order.
    // std::string compares its chars as unsigned, so bytes from 0x80 up sort after the lower ones.
    std::string sortKey(const IndexFiles& ix, const std::string& row) const
    {
        Collation coll(ix.x.sortOrder);
        std::string key;
        for (size_t k = 0; k < ix.fields.size(); ++k) {
            const Field& f = fam.db.fields[ix.fields[k]];
            std::string part(row.data() + f.offset, f.length);
            if (f.type == Alpha) {
                // Without a collation key the raw field bytes stay, and the text sorts by them.
                if (auto a = coll.alphaKey(part))
                    part = *a;
            }
            // Inverting each byte reverses the order within one ascending sort: 0x01 before 0x02
            // becomes 0xFE after 0xFD.
            if (ix.descending[k])
                for (char& c : part)
                    c = char(~uint8_t(c));
            key += part;
        }
        return key;
    }

    // Recomputes the order from all rows but leaves pos alone, so a caller with a current row must
    // find it again.
    void buildOrder()
    {
        const size_t n = fam.rows.size();
        order.resize(n);
        keys.clear();
        for (size_t i = 0; i < n; ++i)
            order[i] = uint32_t(i);
        if (!active)
            return;
        // Each key is built once here, indexed by row number, instead of at every comparison of
        // the sort.
        std::vector<std::string> byRow(n);
        for (size_t i = 0; i < n; ++i)
            byRow[i] = sortKey(*active, fam.rows[i].bytes);
        // Rows with equal keys stay in row number order.
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return byRow[a] < byRow[b]; });
        keys.resize(n);
        // Puts the keys in sorted sequence: if order is {2, 0, 1}, keys[0] comes from byRow[2].
        for (size_t i = 0; i < n; ++i)
            keys[i] = std::move(byRow[order[i]]);
    }

    // Moves one row to its place in the active order after its key changed.
    void reposition(uint32_t row)
    {
        if (!active)
            return;
        // The row leaves both vectors before the search, because its old key no longer describes
        // it and the search needs sorted keys.
        auto at = std::find(order.begin(), order.end(), row) - order.begin();
        order.erase(order.begin() + at);
        keys.erase(keys.begin() + at);
        std::string key = sortKey(*active, fam.rows[row].bytes);
        // The row goes after those with an equal key: among the keys A, C, C a new C lands at
        // position 3.
        auto it = std::upper_bound(keys.begin(), keys.end(), key);
        size_t to = size_t(it - keys.begin());
        keys.insert(keys.begin() + to, key);
        order.insert(order.begin() + to, row);
        // The cursor follows the row, so it is still the current one after Post.
        pos = to;
    }

    // A composite index wins over a single-field one of the same name. Names must match exactly,
    // including case.
    const IndexFiles* findIndex(const std::string& name) const
    {
        for (const auto& ix : fam.indexes)
            if (ix.composite && cp->toUtf8(ix.name) == name)
                return &ix;
        for (const auto& ix : fam.indexes)
            if (!ix.composite && cp->toUtf8(ix.name) == name)
                return &ix;
        return nullptr;
    }
};

namespace {

std::string lowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// Only a dot after the last slash counts: "/maps.old/points" has no extension,
// "/maps.old/points.db" has one.
bool hasExtension(const std::string& name)
{
    auto slash = name.rfind('/');
    auto dot = name.rfind('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

std::string currentDirectory()
{
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// The lock files a BDE program keeps beside a table it has open.
std::string bdeLockFile(const std::string& folder, const std::string& table)
{
    // Looks for the table's own lock first, then for the one of the whole folder.
    for (const std::string& n : {baseName(table) + ".lck", std::string("paradox.lck")}) {
        std::string p = findInFolder(folder, n);
        if (!p.empty())
            return p;
    }
    return {};
}

} // namespace

Table::Table(std::string componentName) : name_(std::move(componentName)) {}

// An exception must not leave a destructor, so a failed Flush goes unreported here; call Close
// directly to learn of it.
Table::~Table()
{
    try {
        Close();
    } catch (...) {
        // The journal keeps what was posted; the next opening completes it.
    }
}

void Table::fail(const std::string& message) const { throw DatabaseError(name_ + ": " + message); }

void Table::requireOpen() const
{
    if (!impl_)
        fail("Cannot perform this operation on a closed dataset");
}

bool Table::Active() const { return impl_ != nullptr; }

void Table::SetDatabaseName(const std::string& folder)
{
    // Setting the present value again is accepted even while the table is open.
    if (folder == databaseName_)
        return;
    if (impl_)
        fail("Cannot perform this operation on an open dataset");
    databaseName_ = folder;
}

void Table::SetTableName(const std::string& name)
{
    if (name == tableName_)
        return;
    if (impl_)
        fail("Cannot perform this operation on an open dataset");
    tableName_ = name;
}

// Unlike the folder and table name, this may change while the table is open. An unknown name then
// throws before anything is altered; on a closed table the name is checked only by Open.
void Table::SetIndexName(const std::string& name)
{
    if (name == indexName_)
        return;
    if (impl_) {
        const IndexFiles* ix = nullptr;
        if (!name.empty()) {
            ix = impl_->findIndex(name);
            if (!ix)
                throw DatabaseError("Index does not exist. Index: " + name + ". File: " + impl_->fam.dbPath);
        }
        // Remembers the row number, since positions lose their meaning in the new order. An edit
        // in progress depends on this too, as Post finds its row through pos.
        const uint32_t current = impl_->pos < impl_->order.size() ? impl_->order[impl_->pos] : 0;
        impl_->active = ix;
        impl_->buildOrder();
        auto it = std::find(impl_->order.begin(), impl_->order.end(), current);
        impl_->pos = it == impl_->order.end() ? 0 : size_t(it - impl_->order.begin());
    }
    indexName_ = name;
}

// Everything is built in a local Impl and handed to impl_ last, so a failure at any step leaves
// the table closed.
void Table::Open()
{
    if (impl_)
        return;
    std::string path;
    // An absolute table name ignores DatabaseName.
    if (!tableName_.empty() && tableName_[0] == '/')
        path = tableName_;
    else {
        std::string folder = databaseName_.empty() ? currentDirectory() : databaseName_;
        path = folder + "/" + tableName_;
    }
    if (tableName_.empty() || tableName_.find_first_not_of(' ') == std::string::npos)
        throw DatabaseError("Table does not exist. File: " + path);
    // "points" becomes "points.db", while "points.dbf" is kept and refused below by its extension.
    if (!hasExtension(path))
        path += ".db";
    std::string found = findInFolder(folderOf(path), path.substr(path.rfind('/') + 1));
    if (found.empty())
        throw DatabaseError("Table does not exist. File: " + path);
    if (lowerAscii(found.substr(found.rfind('.'))) != ".db")
        throw DatabaseError("Not a Paradox table. File: " + found);

    auto impl = std::make_unique<Impl>();
    try {
        // Must come before loadFamily, so that rows left in a journal are in the files when they
        // are read.
        Journal::recover(found);
        impl->fam = loadFamily(found);
        impl->cp = std::make_unique<CodePage>(impl->fam.db.codePage);
    } catch (const std::exception& e) {
        throw DatabaseError(e.what());
    }
    impl->separator = RegionalSeparator();
    if (!indexName_.empty()) {
        impl->active = impl->findIndex(indexName_);
        if (!impl->active)
            throw DatabaseError("Index does not exist. Index: " + indexName_ + ". File: " + found);
    }
    // Needs the active index already chosen, as it decides the order.
    impl->buildOrder();
    impl_ = std::move(impl);
}

void Table::Close()
{
    if (!impl_)
        return;
    // An edit that was not posted is dropped, not saved.
    impl_->editing = false;
    // If this throws, impl_ is not reset and the table stays open.
    Flush();
    impl_.reset();
}

void Table::First()
{
    requireOpen();
    if (impl_->editing)
        Post();
    impl_->pos = 0;
}

// Posting may move the edited row within the active order; the step then goes on from its new
// place.
void Table::Next()
{
    requireOpen();
    if (impl_->editing)
        Post();
    // Stops one past the last row: with three rows, positions 0 to 2 are rows and 3 is Eof.
    if (impl_->pos < impl_->order.size())
        ++impl_->pos;
}

bool Table::Eof() const
{
    requireOpen();
    return impl_->pos >= impl_->order.size();
}

int Table::RecordCount() const
{
    requireOpen();
    return int(impl_->order.size());
}

int Table::FieldCount() const
{
    requireOpen();
    return int(impl_->fam.db.fields.size());
}

std::string Table::FileName() const
{
    requireOpen();
    return impl_->fam.dbPath;
}

std::vector<FieldDef> Table::FieldDefs() const
{
    requireOpen();
    std::vector<FieldDef> out;
    for (const auto& f : impl_->fam.db.fields)
        out.push_back({impl_->cp->toUtf8(f.rawName), typeName(f.type), f.size});
    return out;
}

std::vector<IndexDef> Table::IndexDefs() const
{
    requireOpen();
    std::vector<IndexDef> out;
    for (const auto& ix : impl_->fam.indexes) {
        IndexDef d;
        d.name = impl_->cp->toUtf8(ix.name);
        for (int p : ix.fields)
            d.fields.push_back(impl_->cp->toUtf8(impl_->fam.db.fields[p].rawName));
        d.descending = ix.descending;
        d.composite = ix.composite;
        d.maintained = ix.maintained;
        d.caseInsensitive = ix.caseInsensitive();
        d.sortOrder = ix.x.sortOrder;
        out.push_back(std::move(d));
    }
    return out;
}

// Accepts fewer values than the index has key fields and moves to the first row whose key begins
// with them. An edit in progress is posted first, even when nothing matches.
bool Table::FindKey(const std::vector<double>& values)
{
    requireOpen();
    if (impl_->editing)
        Post();
    Impl& m = *impl_;
    if (!m.active)
        fail("No index is active for FindKey");
    if (values.size() > m.active->fields.size())
        fail("The index has fewer key fields than the values given");
    Collation coll(m.active->x.sortOrder);
    std::string prefix;
    for (size_t k = 0; k < values.size(); ++k) {
        const Field& f = m.fam.db.fields[m.active->fields[k]];
        std::string part;
        if (!encodeNumberKey(f, values[k], *m.cp, m.separator, part))
            return false;  // the value has no form in this field: nothing can match
        if (f.type == Alpha)
            if (auto a = coll.alphaKey(part))
                part = *a;
        // The prefix must be built exactly as sortKey builds the keys, inversion included, or the
        // comparison means nothing.
        if (m.active->descending[k])
            for (char& c : part)
                c = char(~uint8_t(c));
        prefix += part;
    }
    // Comparing only the prefix's length makes every key that starts with it count as equal. For
    // prefix AB among AA9, AB1, AB7 the search stops at AB1.
    auto it = std::lower_bound(m.keys.begin(), m.keys.end(), prefix,
                               [&](const std::string& key, const std::string& p) {
                                   return key.compare(0, p.size(), p) < 0;
                               });
    // lower_bound also returns a place when nothing matches, so the key found there has to be
    // checked.
    if (it == m.keys.end() || it->compare(0, prefix.size(), prefix) != 0)
        return false;
    m.pos = size_t(it - m.keys.begin());
    return true;
}

void Table::Edit()
{
    requireOpen();
    if (impl_->editing)
        return;
    if (impl_->pos >= impl_->order.size())
        fail("Cannot perform this operation on an empty dataset");
    std::string lock = bdeLockFile(impl_->fam.folder, impl_->fam.dbPath);
    if (!lock.empty())
        throw DatabaseError("Table is locked by another program (lock file " + lock
                            + "); it cannot be changed. File: " + impl_->fam.dbPath);
    // The stored row stays untouched until Post, which is why Cancel only has to clear the flag.
    impl_->editBuffer = impl_->fam.rows[impl_->order[impl_->pos]].bytes;
    impl_->editing = true;
}

void Table::Cancel()
{
    requireOpen();
    impl_->editing = false;
}

// All refusals come before the write. When one throws, the edit stays open with its buffer, so the
// caller can correct it and post again, or cancel.
void Table::Post()
{
    requireOpen();
    Impl& m = *impl_;
    if (!m.editing)
        fail("Dataset not in edit or insert mode");
    const uint32_t row = m.order[m.pos];
    StoredRecord& stored = m.fam.rows[row];
    const std::string& now = m.editBuffer;
    std::vector<size_t> changed;
    for (size_t i = 0; i < m.fam.db.fields.size(); ++i) {
        const Field& f = m.fam.db.fields[i];
        // Fields are compared as stored bytes, so a value changed and then set back counts as
        // unchanged.
        if (std::memcmp(now.data() + f.offset, stored.bytes.data() + f.offset, f.length) != 0)
            changed.push_back(i);
    }
    if (changed.empty()) {
        m.editing = false;
        return;
    }
    // Checked again because another program may have opened the table since Edit.
    std::string lock = bdeLockFile(m.fam.folder, m.fam.dbPath);
    if (!lock.empty())
        throw DatabaseError("Table is locked by another program (lock file " + lock
                            + "); it cannot be changed. File: " + m.fam.dbPath);
    // The primary key consists of the first keyFields fields, so a position below that count is a
    // key field.
    const bool keyed = m.fam.db.fileType == KeyedDb;
    for (size_t i : changed)
        if (keyed && i < m.fam.db.keyFields)
            throw DatabaseError("Cannot change the primary key field \""
                                + m.cp->toUtf8(m.fam.db.fields[i].rawName)
                                + "\": Korvel does not move rows of a keyed table. File: " + m.fam.dbPath);
    // Indexes that this change makes stale, and whether we can rewrite them.
    std::set<size_t> touched;
    for (size_t k = 0; k < m.fam.indexes.size(); ++k) {
        const auto& ix = m.fam.indexes[k];
        if (!ix.maintained)
            continue;
        for (size_t i : changed)
            if (std::find(ix.fields.begin(), ix.fields.end(), int(i)) != ix.fields.end())
                touched.insert(k);
    }
    // Every touched index is checked before anything is written, so one that cannot be rebuilt
    // leaves both row and files as they were.
    for (size_t k : touched) {
        const auto& ix = m.fam.indexes[k];
        if (ix.yPath.empty())
            throw DatabaseError("The index \"" + m.cp->toUtf8(ix.name) + "\" has no tree file; "
                                "Korvel cannot keep it valid. File: " + ix.xPath);
        bool alphaKey = false;
        std::string why;
        for (int p : ix.fields) {
            alphaKey = alphaKey || m.fam.db.fields[p].type == Alpha;
            if (!orderableKeyType(m.fam.db.fields[p].type))
                why = std::string("a key field of type ") + typeName(m.fam.db.fields[p].type);
        }
        // Numbers and byte-ordered texts sort as their bytes; texts in a
        // national order only when every key of the index is one we reproduce.
        if (why.empty() && alphaKey && !Collation(ix.x.sortOrder).byteOrder()) {
            // A trial run on a copy of all rows holding the new bytes; the entries are discarded
            // and only the reason in why matters.
            std::vector<StoredRecord> probe = m.fam.rows;
            probe[row].bytes = now;
            buildEntries(m.fam.db, ix, probe, why);
        }
        if (!why.empty())
            throw DatabaseError("Korvel cannot regenerate an index of this table faithfully (" + m.cp->toUtf8(why)
                                + "); the row was not changed. File: " + m.fam.dbPath);
    }
    try {
        // A direct write needs no index work. A row already waiting in the journal must go there
        // again, or completing the journal could bring back its older bytes.
        if (touched.empty() && !m.pending.count(row)) {
            Journal::writeFieldsInPlace(m.fam.dbPath, m.fam.db, stored, now, changed);
        } else {
            if (!m.journal)
                m.journal = std::make_unique<Journal>(m.fam.dbPath);
            m.journal->append(stored.block, stored.slot, now);
            m.pending.insert(row);
            m.staleIndexes.insert(touched.begin(), touched.end());
        }
    } catch (const std::exception& e) {
        throw DatabaseError(e.what());
    }
    // Memory follows only after the write succeeded, so a failed one leaves the old row in place.
    stored.bytes = now;
    m.editing = false;
    bool reorder = false;
    // Only a change to a key field of the active index can move the row.
    if (m.active)
        for (size_t i : changed)
            reorder = reorder
                      || std::find(m.active->fields.begin(), m.active->fields.end(), int(i))
                             != m.active->fields.end();
    if (reorder)
        m.reposition(row);
}

// Posts written directly to the table leave no journal, so there is nothing to do after them.
void Table::Flush()
{
    if (!impl_ || !impl_->journal)
        return;
    Impl& m = *impl_;
    try {
        std::vector<const IndexFiles*> stale;
        for (size_t k : m.staleIndexes)
            stale.push_back(&m.fam.indexes[k]);
        std::vector<uint32_t> rows(m.pending.begin(), m.pending.end());
        Journal::complete(m.fam, rows, stale);
        // The journal goes only after the files are complete. If complete throws, the journal and
        // both sets remain for another attempt.
        m.journal->remove();
        m.journal.reset();
        m.pending.clear();
        m.staleIndexes.clear();
        // Headers of the rewritten files changed their counts; keep ours current.
        m.fam.indexes = findIndexes(m.fam.dbPath, m.fam.db);
        if (m.active) {
            // The assignment above replaced the elements active pointed to, so it is found again
            // by name. The order needs no rebuilding, as Post already moved the changed rows.
            m.active = m.findIndex(indexName_);
        }
    } catch (const std::exception& e) {
        throw DatabaseError(e.what());
    }
}

// Field access ------------------------------------------------------------

std::string TableField::AsString() const
{
    table_.requireOpen();
    auto& m = *table_.impl_;
    if (position_ < 0 || position_ >= int(m.fam.db.fields.size()))
        table_.fail("Field index out of range");
    // Past the last row a field reads as empty instead of failing.
    if (m.pos >= m.order.size() && !m.editing)
        return {};
    // During an edit, reads come from the buffer, so values just set are visible before Post.
    const std::string& row = m.editing ? m.editBuffer : m.fam.rows[m.order[m.pos]].bytes;
    return fieldText(m.fam, m.fam.db.fields[position_], row, *m.cp, m.separator);
}

double TableField::AsFloat() const
{
    table_.requireOpen();
    auto& m = *table_.impl_;
    if (position_ < 0 || position_ >= int(m.fam.db.fields.size()))
        table_.fail("Field index out of range");
    if (m.pos >= m.order.size() && !m.editing)
        return 0;
    const Field& f = m.fam.db.fields[position_];
    const std::string& row = m.editing ? m.editBuffer : m.fam.rows[m.order[m.pos]].bytes;
    std::string_view v(row.data() + f.offset, f.length);
    if (f.type == Alpha) {
        std::string text = fieldText(m.fam, f, row, *m.cp, m.separator);
        // Empty text counts as 0, but text that is not a number is an error.
        if (text.empty())
            return 0;
        auto d = parseNumberText(text, m.separator);
        if (!d)
            table_.fail("'" + text + "' is not a valid floating point value for field '"
                        + m.cp->toUtf8(f.rawName) + "'");
        return *d;
    }
    auto d = fieldFloat(f, v);
    // A blank field also gives 0; use AsVariant to tell it from a stored zero.
    if (!d && !isBlank(v))
        table_.fail("Field '" + m.cp->toUtf8(f.rawName) + "' cannot be read as a number");
    return d.value_or(0);
}

FieldValue TableField::AsVariant() const
{
    table_.requireOpen();
    auto& m = *table_.impl_;
    if (position_ < 0 || position_ >= int(m.fam.db.fields.size()))
        table_.fail("Field index out of range");
    FieldValue out;
    if (m.pos >= m.order.size() && !m.editing)
        return out;
    const Field& f = m.fam.db.fields[position_];
    const std::string& row = m.editing ? m.editBuffer : m.fam.rows[m.order[m.pos]].bytes;
    std::string_view v(row.data() + f.offset, f.length);
    if (isBlank(v))
        return out;
    // Whatever has no numeric form is returned as its display text.
    if (auto d = fieldNumber(f, v)) {
        out.kind = FieldValue::Kind::Number;
        out.number = *d;
    } else {
        out.kind = FieldValue::Kind::Text;
        out.text = fieldText(m.fam, f, row, *m.cp, m.separator);
    }
    return out;
}

void TableField::SetAsString(const std::string& text)
{
    table_.requireOpen();
    auto& m = *table_.impl_;
    if (position_ < 0 || position_ >= int(m.fam.db.fields.size()))
        table_.fail("Field index out of range");
    if (!m.editing)
        table_.fail("Dataset not in edit or insert mode");
    const Field& f = m.fam.db.fields[position_];
    std::string bytes;
    std::string error = encodeFieldText(f, text, *m.cp, m.separator, bytes);
    if (!error.empty())
        table_.fail(error + " for field '" + m.cp->toUtf8(f.rawName) + "'");
    // Reached only when encoding succeeded, so a rejected text leaves the buffer unchanged. The
    // copy fills the field's full fixed width; the file changes only at Post.
    std::memcpy(m.editBuffer.data() + f.offset, bytes.data(), f.length);
}

} // namespace korvel
