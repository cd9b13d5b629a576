#pragma once
// Coordinate tables for the tool tests: a scratch folder that DB.ini names as
// the window's table, tables made with the Paradox layer's own writer, and
// their rows read back from disk.

#include "ParadoxTools.h"
#include "Table.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::test {

// A table's row as a later program sees it: every field as text.
struct StoredRow {
    std::string id, value, x, y;
    bool operator==(const StoredRow&) const = default;
};

inline void PrintTo(const StoredRow& r, std::ostream* os)
{
    *os << "{" << r.id << ", '" << r.value << "', " << r.x << ", " << r.y << "}";
}

class CoordinateFolder {
public:
    std::string path() const { return dir_.path().toStdString(); }
    std::string table(const std::string& name = "koord.db") const { return path() + "/" + name; }

    // The [DB] section that makes `name` in this folder the window's table.
    std::string dbSection(const std::string& name = "koord.db") const
    {
        return "[DB]\nPathName=" + path() + "\nTableName=" + name + "\n";
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const QString& n : QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name))
            names.push_back(n.toStdString());
        return names;
    }

private:
    QTemporaryDir dir_;
};

// The rows of the table at `dbPath` in the order of its primary key, read by
// a table of its own (never the window's).
inline std::vector<StoredRow> ReadCoordinateTable(const std::string& dbPath)
{
    Table t("Reader");
    t.SetTableName(dbPath);
    t.Open();
    std::vector<StoredRow> rows;
    for (t.First(); !t.Eof(); t.Next())
        rows.push_back({t.Fields(0).AsString(), t.Fields(1).AsString(), t.Fields(3).AsString(),
                        t.Fields(4).AsString()});
    return rows;
}

} // namespace korvel::test
