#pragma once
// Stand-ins for the window's data-set components until the Paradox layer's
// table and query take their place: they only remember the names the window
// gives them.

#include <string>
#include <vector>

namespace korvel {

class TTable {
public:
    void SetDatabaseName(const std::string& name) { databaseName_ = name; }
    const std::string& DatabaseName() const { return databaseName_; }
    void SetTableName(const std::string& name) { tableName_ = name; }
    const std::string& TableName() const { return tableName_; }

private:
    std::string databaseName_;
    std::string tableName_;
};

class TQuery {
public:
    void SetDatabaseName(const std::string& name) { databaseName_ = name; }
    const std::string& DatabaseName() const { return databaseName_; }

private:
    std::string databaseName_;
};

struct TDataSource {
    TQuery* DataSet = nullptr;
};

struct TOpenDialog {
    std::string Filter;
    std::string FileName;
};

} // namespace korvel
