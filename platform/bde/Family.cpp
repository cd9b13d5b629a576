/*
 * Finds and reads the files that make up a table, and holds the small file helpers the rest of the
 * folder uses. loadFamily reads the table whole, then takes just the headers of its primary index
 * and secondary indexes. findIndexes picks index files by their extension, and describeIndex
 * checks each header against the table's fields before accepting it. Header or file trouble
 * surfaces as FormatError, so one bad index header fails the whole load.
 */
#include "Family.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvel::paradox {

namespace {
// Folds ASCII letters only, independent of locale; bytes from 0x80 up stay as they are, so
// accented letters in file names must match exactly.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}
} // namespace

std::vector<uint8_t> readFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw FormatError(std::string(errno == ENOENT ? "Table does not exist" : std::strerror(errno))
                          + ". File: " + path);
    std::vector<uint8_t> out;
    struct stat st{};
    // The size is just a hint for the reservation; the loop below reads until end of file,
    // whatever fstat said.
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        out.reserve(size_t(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may overwrite errno, so the cause is kept first.
            int e = errno;
            ::close(fd);
            throw FormatError(std::string(std::strerror(e)) + ". File: " + path);
        }
        if (n == 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

std::vector<uint8_t> readHeaderBytes(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw FormatError(std::string(errno == ENOENT ? "File does not exist" : std::strerror(errno)) + ". File: "
                          + path);
    std::vector<uint8_t> out(0x800);
    ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    if (n >= 4) {
        // The header size is a little-endian word at offset 2: bytes 00 10 give 0x1000, 4096, more
        // than the 2048 read so far, so the read is repeated at full size. A smaller header comes
        // back with the bytes that follow it.
        const size_t headerSize = size_t(out[2]) | (size_t(out[3]) << 8);
        if (headerSize > out.size() && headerSize <= 0x10000) {
            out.resize(headerSize);
            n = ::pread(fd, out.data(), out.size(), 0);
        }
    }
    ::close(fd);
    // A short file yields fewer bytes and a failed read yields none; judging that is left to
    // parseHeader.
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

void writeFileSynced(const std::string& path, const std::vector<uint8_t>& bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw FormatError(std::string(std::strerror(errno)) + ". File: " + path);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            throw FormatError(std::string(std::strerror(e)) + ". File: " + path);
        }
        done += size_t(n);
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        throw FormatError(std::string(std::strerror(e)) + ". File: " + path);
    }
    ::close(fd);
}

void syncFolder(const std::string& folder)
{
    // Syncing a folder makes creations, renames and deletions in it durable. Failure here is not
    // reported.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string folderOf(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/t.db" gives "/", "a/b/t.db" gives "a/b", and a bare "t.db" gives "." above.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path)
{
    auto slash = path.rfind('/');
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    // Cuts at the last dot: "a.b.db" becomes "a.b".
    auto dot = file.rfind('.');
    return dot == std::string::npos ? file : file.substr(0, dot);
}

std::string findInFolder(const std::string& folder, const std::string& name)
{
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return {};
    const std::string want = lower(name);
    std::string found;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // An exact match ends the search; otherwise the first entry that differs just in case is
        // kept, in whatever order the folder lists them.
        if (n == name) {
            found = n;
            break;
        }
        if (found.empty() && lower(n) == want)
            found = n;
    }
    ::closedir(d);
    return found.empty() ? std::string{} : (folder == "/" ? "/" : folder + "/") + found;
}

IndexFiles describeIndex(const Header& db, Header x, bool composite, const std::string& xPath)
{
    IndexFiles ix;
    ix.composite = composite;
    ix.xPath = xPath;
    ix.x = std::move(x);
    const uint8_t t = ix.x.fileType;
    if (composite ? (t != CompositeIndexX && t != CompositeIndexXMaintained)
                  : (t != SingleIndexX && t != SingleIndexXMaintained))
        throw FormatError("Corrupt table/index header: file type " + std::to_string(t)
                          + " for a secondary index. File: " + ix.xPath);
    ix.maintained = t == CompositeIndexXMaintained || t == SingleIndexXMaintained;
    // An index record's key ends with the table's own primary key, or with two further fields when
    // the table is not keyed. Taking those off leaves the indexed fields: 3 key fields over a
    // table keyed on 1 means 2 indexed fields.
    const int own = db.fileType == KeyedDb ? db.keyFields : 2;
    const int m = int(ix.x.keyFields) - own;
    if (m < 1 || size_t(m) > ix.x.fieldNumbers.size() || size_t(m) > ix.x.fields.size())
        throw FormatError("Corrupt table/index header: " + std::to_string(ix.x.keyFields)
                          + " key fields. File: " + ix.xPath);
    for (int k = 0; k < m; ++k) {
        // The low 15 bits are a field number from 1, the top bit marks descending order: 0x8002 is
        // position 1, descending.
        uint16_t num = ix.x.fieldNumbers[k];
        int pos = int(num & 0x7FFF) - 1;
        if (pos < 0 || pos >= int(db.fields.size()))
            throw FormatError("Corrupt table/index header: index field " + std::to_string(pos + 1)
                              + " is not a field of the table. File: " + ix.xPath);
        const Field& tf = db.fields[pos];
        const Field& xf = ix.x.fields[k];
        // A differing type or size means the index was built over another layout of the table, and
        // its keys could not be compared with the rows.
        if (tf.type != xf.type || tf.size != xf.size)
            throw FormatError("Corrupt table/index header: index field " + std::to_string(k + 1)
                              + " does not match field \"" + tf.rawName + "\" of the table. File: "
                              + ix.xPath);
        ix.fields.push_back(pos);
        ix.descending.push_back(num & 0x8000);
    }
    // The rest of an index record: the primary key (or the tuple fields) and the block number.
    size_t keyBytes = 0;
    for (int p : ix.fields)
        keyBytes += db.fields[p].length;
    keyBytes += primaryKeyLength(db);
    // The 2 extra bytes are the block number: indexed fields of 10 bytes and a primary key of 4
    // need records of 16. Tables that are not keyed skip this check.
    if (db.fileType == KeyedDb && keyBytes + 2 != ix.x.recordSize)
        throw FormatError("Corrupt table/index header: index records of " + std::to_string(ix.x.recordSize)
                          + " bytes for keys of " + std::to_string(keyBytes) + ". File: " + ix.xPath);
    // A single-field index goes by the name of its field.
    ix.name = composite ? ix.x.indexName : db.fields[ix.fields[0]].rawName;
    return ix;
}

std::vector<IndexFiles> findIndexes(const std::string& dbPath, const Header& db)
{
    std::vector<IndexFiles> out;
    const std::string folder = folderOf(dbPath);
    const std::string base = lower(baseName(dbPath));
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return out;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        names.push_back(e->d_name);
    ::closedir(d);
    // Sorting makes the order of the indexes independent of how the folder lists its entries.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        std::string l = lower(n);
        // The dot must follow the base name directly, so "orders2.x01" is not taken for an index
        // of "orders".
        if (l.size() <= base.size() + 1 || l.compare(0, base.size(), base) != 0 || l[base.size()] != '.')
            continue;
        std::string ext = l.substr(base.size() + 1);
        // "xg0" is composite and "x0a" single. No name is both, because g is not a hex digit.
        bool composite = ext.size() >= 3 && ext[0] == 'x' && ext[1] == 'g'
                         && std::all_of(ext.begin() + 2, ext.end(), ::isdigit);
        bool single = ext.size() == 3 && ext[0] == 'x' && std::isxdigit(uint8_t(ext[1]))
                      && std::isxdigit(uint8_t(ext[2]));
        if (!composite && !single)
            continue;
        std::string yName = n;
        // Swaps just the one letter and keeps its case: "Orders.XG0" looks for "Orders.YG0".
        yName[base.size() + 1] = n[base.size() + 1] == 'X' ? 'Y' : 'y';
        const std::string xPath = folder + "/" + n;
        auto bytes = readHeaderBytes(xPath);
        IndexFiles ix = describeIndex(db, parseHeader(bytes, xPath), composite, xPath);
        // Stays empty when there is no partner file; Journal::recover skips such an index.
        ix.yPath = findInFolder(folder, yName);
        out.push_back(std::move(ix));
    }
    return out;
}

Family loadFamily(const std::string& dbPath)
{
    Family f;
    f.dbPath = dbPath;
    f.folder = folderOf(dbPath);
    f.dbBytes = readFile(dbPath);
    // Header and rows come from the same bytes in memory, so they describe one reading of the
    // file.
    f.db = parseHeader(f.dbBytes, dbPath);
    if (!f.db.isTable())
        throw FormatError("Corrupt table/index header: not a table (file type "
                          + std::to_string(f.db.fileType) + "). File: " + dbPath);
    f.rows = readRecords(f.db, f.dbBytes, dbPath);
    if (f.db.fileType == KeyedDb) {
        // A missing .PX is not an error: pxPath stays empty and px unset.
        f.pxPath = findInFolder(f.folder, baseName(dbPath) + ".px");
        if (!f.pxPath.empty()) {
            auto px = readHeaderBytes(f.pxPath);
            f.px = parseHeader(px, f.pxPath);
        }
    }
    f.indexes = findIndexes(dbPath, f.db);
    return f;
}

} // namespace korvel::paradox
