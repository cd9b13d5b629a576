#pragma once
// Creating, checking and rebuilding Paradox table families.

#include "DatabaseError.h"

#include <string>
#include <vector>

namespace korvel {

// Every inconsistency found in a table family (the .DB file with its primary
// and secondary index files): sort order, counts, tree statistics, header
// links. Empty when the family is consistent.
std::vector<std::string> VerifyTable(const std::string& dbPath);

// Rewrites every maintained index file of a table from its rows into
// `outFolder` (same file names); returns the files written.
std::vector<std::string> RebuildIndexes(const std::string& dbPath, const std::string& outFolder);

struct CoordinateRow {
    std::string id;     // the map object's identifier
    std::string value;  // the point's value (a number text when valueIsNumber)
    std::string free;
    double x = 0;
    double y = 0;
};

struct CoordinateTableOptions {
    bool coordinatesAsText = false;  // Alpha x and y holding general-format texts
    bool valueIsNumber = false;
    unsigned codePage = 1251;
};

// A keyed coordinate table (fields Id, Value, Free, X, Y; keyed on Id) with
// the maintained composite index "Koord" on X, Y.
void CreateCoordinateTable(const std::string& dbPath, const std::vector<CoordinateRow>& rows,
                           const CoordinateTableOptions& options = {});

struct StatementRow {
    std::string id, nomer, name, number;
};

// A statement table with the columns id, nomer, name, number (all Alpha).
void CreateStatementTable(const std::string& dbPath, const std::vector<StatementRow>& rows,
                          unsigned codePage = 1251);

} // namespace korvel
