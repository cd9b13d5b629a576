#pragma once
// A Paradox table opened by folder and name, with its secondary indexes:
// the coordinate table of the map tools.

#include "DatabaseError.h"

#include <memory>
#include <string>
#include <vector>

namespace korvel {

// A field's value with its type: text stays text, numbers (of any numeric,
// date or time type) are doubles, blank fields are Null.
struct FieldValue {
    enum class Kind { Null, Text, Number };
    Kind kind = Kind::Null;
    std::string text;
    double number = 0;
};

struct FieldDef {
    std::string name;
    std::string type;  // "Alpha", "Number", "Date", ...
    int size = 0;      // as declared (characters of an Alpha field)
};

struct IndexDef {
    std::string name;  // the stored name of a composite index, the field's name otherwise
    std::vector<std::string> fields;
    std::vector<bool> descending;
    bool composite = false;
    bool maintained = false;
    bool caseInsensitive = false;
    std::string sortOrder;
};

class Table;

// One field of the current row, by position.
class TableField {
public:
    std::string AsString() const;
    double AsFloat() const;
    FieldValue AsVariant() const;
    void SetAsString(const std::string& text);

private:
    friend class Table;
    TableField(Table& t, int position) : table_(t), position_(position) {}
    Table& table_;
    int position_;
};

class Table {
public:
    explicit Table(std::string componentName = "Table1");
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    const std::string& Name() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }

    // Both take effect at the next opening; changing them while open fails.
    const std::string& DatabaseName() const { return databaseName_; }
    void SetDatabaseName(const std::string& folder);
    const std::string& TableName() const { return tableName_; }
    void SetTableName(const std::string& name);

    // The active index: FindKey looks up by it and rows come in its order.
    const std::string& IndexName() const { return indexName_; }
    void SetIndexName(const std::string& name);

    void Open();
    void Close();  // stores pending index changes first
    bool Active() const;

    void First();
    void Next();
    bool Eof() const;
    int RecordCount() const;

    int FieldCount() const;
    std::vector<FieldDef> FieldDefs() const;
    std::vector<IndexDef> IndexDefs() const;
    TableField Fields(int position) { return TableField(*this, position); }
    // The file opened, as found on disk.
    std::string FileName() const;

    // Exact match on the active index's first key fields; stays put when none matches.
    bool FindKey(const std::vector<double>& keys);
    bool FindKey(double x, double y) { return FindKey(std::vector<double>{x, y}); }

    void Edit();
    void Post();
    void Cancel();

    // Regenerates the index files that posted rows made stale and swaps them
    // in. The window calls it after each command; Close and the destructor too.
    void Flush();

    struct Impl;

private:
    friend class TableField;
    [[noreturn]] void fail(const std::string& message) const;
    void requireOpen() const;

    std::string name_;
    std::string databaseName_;
    std::string tableName_;
    std::string indexName_;
    std::unique_ptr<Impl> impl_;
};

} // namespace korvel
