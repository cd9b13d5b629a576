#pragma once
// A table's files on disk: the .DB with its .PX and secondary index files,
// found without regard to letter case. Internal to platform/bde.

#include "Paradox.h"

#include <optional>
#include <string>
#include <vector>

namespace korvel::paradox {

std::vector<uint8_t> readFile(const std::string& path);
// The header of a Paradox file only (its first headerSize bytes).
std::vector<uint8_t> readHeaderBytes(const std::string& path);
// Writes `bytes` to `path` and syncs it.
void writeFileSynced(const std::string& path, const std::vector<uint8_t>& bytes);
void syncFolder(const std::string& folder);

// The entry of `folder` named `name` without regard to case; empty if none.
std::string findInFolder(const std::string& folder, const std::string& name);
std::string folderOf(const std::string& path);
std::string baseName(const std::string& path);  // file name without extension

struct Family {
    std::string dbPath;
    std::string folder;
    std::vector<uint8_t> dbBytes;
    Header db;
    std::vector<StoredRecord> rows;
    std::string pxPath;
    std::optional<Header> px;
    std::vector<IndexFiles> indexes;
};

// Reads the table and every index header beside it; throws FormatError.
Family loadFamily(const std::string& dbPath);
// What an X file's header says of its index over `db`; throws FormatError.
IndexFiles describeIndex(const Header& db, Header x, bool composite, const std::string& xPath);
// The index files of a table (headers only).
std::vector<IndexFiles> findIndexes(const std::string& dbPath, const Header& db);

} // namespace korvel::paradox
