#pragma once
// A read-only SQL query over the Paradox tables of one folder.

#include "DatabaseError.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel {

class Query {
public:
    explicit Query(std::string componentName = "Query1");
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    const std::string& Name() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }

    // The folder whose tables the statement names; empty is the current directory.
    const std::string& DatabaseName() const { return databaseName_; }
    void SetDatabaseName(const std::string& folder);

    const std::vector<std::string>& SQL() const { return sql_; }
    void SetSQL(const std::vector<std::string>& lines);

    void Open();  // runs the statement afresh
    void Close();
    bool Active() const { return active_; }

    void First();
    void Next();
    bool Eof() const;
    int RecordCount() const;
    int RecNo() const { return row_; }  // 0-based current row

    int FieldCount() const;
    std::string FieldName(int position) const;
    std::string AsString(int position) const;        // current row
    std::string CellText(int row, int position) const;  // any row, for a grid

    // Called after the query opens, closes or moves (a grid follows it).
    void SetOnChange(std::function<void()> handler) { onChange_ = std::move(handler); }

private:
    [[noreturn]] void fail(const std::string& message) const;
    void requireOpen() const;

    struct Cell {
        enum class Kind { Null, Integer, Real, Text } kind = Kind::Null;
        long long integer = 0;
        double real = 0;
        std::string text;
    };
    std::string name_;
    std::string databaseName_;
    std::vector<std::string> sql_;
    bool active_ = false;
    std::vector<std::string> columns_;
    std::vector<std::vector<Cell>> rows_;
    int row_ = 0;
    std::function<void()> onChange_;
    void changed() const
    {
        if (onChange_)
            onChange_();
    }
    static std::string text(const Cell& c);
};

} // namespace korvel
