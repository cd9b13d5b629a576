#pragma once
// Posted rows that wait for their index files to be regenerated, kept on
// disk so that a killed process loses nothing and leaves no half-written
// table: the table's files change only when a command's posts are complete.
// Internal to platform/bde.

#include "Family.h"

#include <string>
#include <vector>

namespace korvel::paradox {

class Journal {
public:
    explicit Journal(const std::string& dbPath);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Stores one posted record image durably before returning.
    void append(uint16_t block, uint16_t slot, const std::string& bytes);
    void remove();

    static std::string pathFor(const std::string& dbPath);
    // Completes what a journal left behind (a killed process); no-op without one.
    static void recover(const std::string& dbPath);
    // Fields that no index uses, rewritten where the record stands.
    static void writeFieldsInPlace(const std::string& dbPath, const Header& db, const StoredRecord& where,
                                   const std::string& bytes, const std::vector<size_t>& fields);
    // Writes the regenerated index files beside the old ones, stores the rows
    // `rows` of `fam` into the table, then swaps the new files in.
    static void complete(const Family& fam, const std::vector<uint32_t>& rows,
                         const std::vector<const IndexFiles*>& stale);

private:
    std::string path_;
    int fd_ = -1;
};

// The regenerated X and Y files of one index over the given rows.
struct RegeneratedIndex {
    std::vector<uint8_t> x, y;
};
RegeneratedIndex regenerate(const Header& db, const IndexFiles& ix, const std::vector<StoredRecord>& rows);

} // namespace korvel::paradox
