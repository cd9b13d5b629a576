/*
 * Makes changes to a table survive a crash by logging whole record images before the table and its
 * indexes are brought up to date. A Journal object holds an exclusive lock on the log, and append
 * returns once the entry is on disk. writeFieldsInPlace stores selected fields straight into the
 * table, while complete rebuilds the stale indexes and stores the rows. remove then ends the log;
 * one that is left behind is replayed by recover, which rewrites the records and rebuilds the
 * maintained indexes.
 */
#include "Journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace korvel::paradox {

namespace {

const char kMagic[] = "KORVEL-PARADOX-JOURNAL-1\n";
const char kNewSuffix[] = ".korvel-new";

// FNV-1a checksum, relying on unsigned wraparound. It detects incomplete or damaged entries in
// recover.
uint32_t fnv(const uint8_t* p, size_t n, uint32_t h = 2166136261u)
{
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

[[noreturn]] void ioError(const std::string& what, const std::string& path)
{
    throw FormatError(what + ": " + std::strerror(errno) + ". File: " + path);
}

void writeAll(int fd, const void* data, size_t n, off_t at, const std::string& path)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // A negative position means plain write, which on the journal's O_APPEND descriptor adds
        // to the end. Short writes continue where they stopped.
        ssize_t w = at >= 0 ? ::pwrite(fd, p, n, at) : ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            ioError("Cannot write", path);
        p += w;
        n -= size_t(w);
        if (at >= 0)
            at += w;
    }
}

off_t recordOffset(const Header& db, uint16_t block, uint16_t slot)
{
    // Blocks count from 1 and slots from 0, after a 6-byte block header. With a header of 2048,
    // blocks of 4096 and records of 50, block 2 slot 3 is at 2048 + 4096 + 6 + 150 = 6300.
    return off_t(db.headerSize + size_t(block - 1) * db.blockSize + 6 + size_t(slot) * db.recordSize);
}

void storeRecords(const std::string& dbPath, const Header& db,
                  const std::vector<std::pair<std::pair<uint16_t, uint16_t>, const std::string*>>& records)
{
    int fd = ::open(dbPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        ioError("Cannot open for writing", dbPath);
    for (const auto& [where, bytes] : records) {
        // A longer image would run into the next record.
        if (bytes->size() != db.recordSize) {
            ::close(fd);
            throw FormatError("Journal record of the wrong size. File: " + dbPath);
        }
        writeAll(fd, bytes->data(), bytes->size(), recordOffset(db, where.first, where.second), dbPath);
    }
    if (::fdatasync(fd) != 0) {
        ::close(fd);
        ioError("Cannot sync", dbPath);
    }
    ::close(fd);
}

void swapIn(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files,
            const std::function<void()>& beforeSwap, const std::string& folder)
{
    // The new files are complete and synced under temporary names before beforeSwap touches the
    // table, so an error up to here leaves the table and its live indexes as they were.
    for (const auto& [path, bytes] : files)
        writeFileSynced(path + kNewSuffix, bytes);
    beforeSwap();
    // Each rename replaces one file as a whole, but the set is not replaced in one step. A crash
    // between two renames is what the journal, still on disk, makes up for.
    for (const auto& [path, bytes] : files)
        if (::rename((path + kNewSuffix).c_str(), path.c_str()) != 0)
            ioError("Cannot replace", path);
    syncFolder(folder);
}

} // namespace

RegeneratedIndex regenerate(const Header& db, const IndexFiles& ix, const std::vector<StoredRecord>& rows)
{
    std::string why;
    auto entries = buildEntries(db, ix, rows, why);
    if (!entries)
        throw FormatError("Cannot regenerate the index: " + why + ". File: " + ix.xPath);
    RegeneratedIndex out;
    // The X file comes first because the Y tree is built over its finished bytes and new header.
    // The existing Y file supplies just its header.
    out.x = writeIndexX(ix.x, *entries);
    Header newX = parseHeader(out.x, ix.xPath);
    auto yBytes = readHeaderBytes(ix.yPath);
    Header y = parseHeader(yBytes, ix.yPath);
    // The last argument is the key length: the record less its 2-byte block number.
    out.y = writeTree(y, newX, out.x, size_t(newX.recordSize) - 2);
    return out;
}

std::string Journal::pathFor(const std::string& dbPath) { return dbPath + ".korvel-journal"; }

Journal::Journal(const std::string& dbPath) : path_(pathFor(dbPath))
{
    // Opening does not truncate, so entries already in the file stay. The lock below belongs to
    // this descriptor and lasts until it is closed.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0)
        ioError("Cannot create the journal", path_);
    // One writer at a time: another window or process with posts pending
    // holds this lock until its posts are stored.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw FormatError("The table is being changed by another Korvel window or process; it cannot be "
                          "changed here until that one is done. File: " + dbPath);
    }
    // Size zero means a new journal. The lock is already held, so two writers cannot both add the
    // signature; the terminating zero is left out of it.
    if (::lseek(fd_, 0, SEEK_END) == 0) {
        writeAll(fd_, kMagic, sizeof kMagic - 1, -1, path_);
        if (::fdatasync(fd_) != 0)
            ioError("Cannot sync", path_);
        // Without this the entries could be on disk while the file's name in the folder is lost.
        syncFolder(folderOf(path_));
    }
}

Journal::~Journal()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void Journal::append(uint16_t block, uint16_t slot, const std::string& bytes)
{
    // Entry layout: block, slot, length, image, then a checksum over all of these. An image of 50
    // bytes makes an entry of 62.
    std::vector<uint8_t> e(8);
    putLe16(e, 0, block);
    putLe16(e, 2, slot);
    putLe32(e, 4, uint32_t(bytes.size()));
    e.insert(e.end(), bytes.begin(), bytes.end());
    uint32_t sum = fnv(e.data(), e.size());
    e.resize(e.size() + 4);
    putLe32(e, e.size() - 4, sum);
    writeAll(fd_, e.data(), e.size(), -1, path_);
    // The caller may count the row as posted once this succeeds.
    if (::fdatasync(fd_) != 0)
        ioError("Cannot sync", path_);
}

void Journal::remove()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Keeps the destructor from closing the descriptor again; the object takes no more entries
    // after this.
    fd_ = -1;
    ::unlink(path_.c_str());
    syncFolder(folderOf(path_));
}

void Journal::writeFieldsInPlace(const std::string& dbPath, const Header& db, const StoredRecord& where,
                                 const std::string& bytes, const std::vector<size_t>& fields)
{
    // Only the changed fields: a row's other fields may have been written
    // since this copy of it was read.
    int fd = ::open(dbPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        ioError("Cannot open for writing", dbPath);
    const off_t at = recordOffset(db, where.block, where.slot);
    // bytes is the image of the whole record, so a field's offset serves both in it and in the
    // file. Neighbouring fields are left alone.
    for (size_t i : fields) {
        const Field& f = db.fields[i];
        writeAll(fd, bytes.data() + f.offset, f.length, at + off_t(f.offset), dbPath);
    }
    if (::fdatasync(fd) != 0) {
        ::close(fd);
        ioError("Cannot sync", dbPath);
    }
    ::close(fd);
}

void Journal::complete(const Family& fam, const std::vector<uint32_t>& rows,
                       const std::vector<const IndexFiles*>& stale)
{
    // The indexes follow the table as it is on disk now, with these rows in it.
    auto bytes = readFile(fam.dbPath);
    Header db = parseHeader(bytes, fam.dbPath);
    std::vector<StoredRecord> onDisk = readRecords(db, bytes, fam.dbPath);
    // Where each block's rows begin among the rows on disk.
    std::vector<size_t> firstOf(size_t(0x10000), SIZE_MAX), countOf(size_t(0x10000), 0);
    // A row is later found as its block's first index plus its slot, which relies on readRecords
    // returning a block's rows together and in slot order.
    for (size_t i = 0; i < onDisk.size(); ++i) {
        if (firstOf[onDisk[i].block] == SIZE_MAX)
            firstOf[onDisk[i].block] = i;
        ++countOf[onDisk[i].block];
    }
    const size_t pk = primaryKeyLength(db);
    for (uint32_t r : rows) {
        const StoredRecord& mine = fam.rows[r];
        const bool there = firstOf[mine.block] != SIZE_MAX && mine.slot < countOf[mine.block];
        StoredRecord* disk = there ? &onDisk[firstOf[mine.block] + mine.slot] : nullptr;
        // The position alone could now hold another row, so the primary key bytes must agree too.
        // Nothing has been written yet when this throws.
        if (!disk || db.recordSize != fam.db.recordSize || disk->bytes.compare(0, pk, mine.bytes, 0, pk) != 0)
            throw FormatError("The table was reorganized by another program since it was opened; the posted "
                              "rows wait in the journal. File: " + fam.dbPath);
        // Puts the posted row into the copy in memory so that the indexes built below include it.
        disk->bytes = mine.bytes;
    }
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    // All indexes are built in memory first; one that cannot be regenerated stops the work before
    // any file changes.
    for (const IndexFiles* ix : stale) {
        auto r = regenerate(db, *ix, onDisk);
        files.emplace_back(ix->xPath, std::move(r.x));
        files.emplace_back(ix->yPath, std::move(r.y));
    }
    std::vector<std::pair<std::pair<uint16_t, uint16_t>, const std::string*>> records;
    for (uint32_t r : rows)
        records.push_back({{fam.rows[r].block, fam.rows[r].slot}, &fam.rows[r].bytes});
    // Records go to the table after the new index files are safely on disk and before these take
    // their final names.
    swapIn(files, [&] { storeRecords(fam.dbPath, fam.db, records); }, fam.folder);
}

void Journal::recover(const std::string& dbPath)
{
    const std::string folder = folderOf(dbPath);
    const std::string path = pathFor(dbPath);
    if (::access(path.c_str(), F_OK) != 0)
        return;
    int lockFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (lockFd < 0)
        return;
    // Closing the descriptor releases the lock on every way out, exceptions included.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lockFd};
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0)
        return;  // a live writer's journal, not a crashed one's
    auto bytes = readFile(path);
    // Keyed by position, so a later entry for the same record replaces the earlier one and the
    // last post wins.
    std::map<std::pair<uint16_t, uint16_t>, std::string> images;
    const size_t magic = sizeof kMagic - 1;
    if (bytes.size() >= magic && std::memcmp(bytes.data(), kMagic, magic) == 0) {
        size_t at = magic;
        // A torn last entry was never reported as posted: stop before it.
        while (at + 12 <= bytes.size()) {
            const uint16_t block = le16(bytes, at);
            const uint16_t slot = le16(bytes, at + 2);
            const uint32_t n = le32(bytes, at + 4);
            // Checks the length before the checksum reads that many bytes. The 12 covers 8 bytes
            // ahead of the image and 4 after it.
            if (n > 0xFFFF || at + 12 + n > bytes.size())
                break;
            if (fnv(bytes.data() + at, 8 + n) != le32(bytes, at + 8 + n))
                break;
            images[{block, slot}].assign(reinterpret_cast<const char*>(bytes.data()) + at + 8, n);
            at += 12 + n;
        }
    }
    Family fam = loadFamily(dbPath);
    std::vector<std::pair<std::pair<uint16_t, uint16_t>, const std::string*>> records;
    std::set<std::pair<uint16_t, uint16_t>> stored;
    for (const auto& r : fam.rows)
        stored.insert({r.block, r.slot});
    // Positions are checked for every image before the first is written, so a journal that does
    // not fit the table changes nothing.
    for (const auto& [where, image] : images) {
        if (!stored.count(where))
            throw FormatError("The journal names a record the table does not hold. File: " + path);
        records.push_back({where, &image});
    }
    // Whole records go to fixed positions, so replaying twice gives the same table. A crash during
    // recovery is therefore repaired by the next run, as the journal is deleted last.
    storeRecords(dbPath, fam.db, records);
    // Loaded again so that the indexes are built from rows that include the replayed images.
    fam = loadFamily(dbPath);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (const auto& ix : fam.indexes) {
        if (!ix.maintained || ix.yPath.empty())
            continue;
        std::string why;
        if (!buildEntries(fam.db, ix, fam.rows, why))
            continue;  // never written by us: a write to it was refused
        auto r = regenerate(fam.db, ix, fam.rows);
        files.emplace_back(ix.xPath, std::move(r.x));
        files.emplace_back(ix.yPath, std::move(r.y));
    }
    // The hook is empty because the records are already stored. With no readable entries the
    // maintained indexes are still rebuilt and the journal removed.
    swapIn(files, [] {}, folder);
    ::unlink(path.c_str());
    syncFolder(folder);
}

} // namespace korvel::paradox
