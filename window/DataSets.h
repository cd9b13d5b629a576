#pragma once
// The window's data-set components: the Paradox layer's table and query under
// the names the window gives them, the data source and the open dialog.

#include "Query.h"
#include "Table.h"

#include <string>

namespace korvel {

// The coordinate table: nothing set at design.
class TTable : public Table {
public:
    TTable() : Table("Table1") {}
};

// The statement query: at design, the semantic-data folder of the project
// (a build-time setting) and its design statement.
class TQuery : public Query {
public:
    TQuery();
};

struct TDataSource {
    TQuery* DataSet = nullptr;
};

struct TOpenDialog {
    std::string Filter;
    std::string InitialDir;  // nothing at design, and no code sets it
    std::string FileName;    // the last confirmed choice
};

} // namespace korvel
