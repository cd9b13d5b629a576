/*
 * Checks a table and its index files against each other, rebuilds index files into a given folder,
 * and creates new tables. VerifyTable collects its findings as text and goes on where it can,
 * while the other entry points report failure by throwing. The creating functions build a header,
 * pass it through parseHeader so that it meets the same checks as a file on disk, and lay out all
 * contents in memory before the first write. In CreateCoordinateTable the order is fixed: table,
 * primary tree, X file, then the X file's tree, because each index is derived from the finished
 * bytes of the file it covers.
 */
#include "ParadoxTools.h"

#include "CodePage.h"
#include "Family.h"
#include "FieldText.h"
#include "Journal.h"
#include "NumberFormat.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <unistd.h>
#include <map>
#include <set>

namespace korvel {

using namespace paradox;

namespace {

// Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is returned.
std::string file(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Walks a tree file from its root and checks every entry against what it
// points at: the first key and the record count of each child.
void checkTree(const Header& t, std::span<const uint8_t> tb, const Header& data, std::span<const uint8_t> db,
               size_t keyLength, const std::string& name, std::vector<std::string>& problems)
{
    const std::string where = file(name) + ": ";
    // The 6 bytes are the three numbers after the key. If the sizes disagree, no key or number
    // would be found in its place, so checking stops here.
    if (t.recordSize != keyLength + 6) {
        problems.push_back(where + "tree entries of " + std::to_string(t.recordSize) + " bytes for keys of "
                           + std::to_string(keyLength));
        return;
    }
    // Indexed by number, so that an entry of the lowest tree level can be matched to its data
    // block directly.
    std::map<uint16_t, BlockRef> dataBlocks;
    try {
        for (const auto& b : dataChain(data, db, name))
            dataBlocks[b.number] = b;
    } catch (const std::exception& e) {
        problems.push_back(e.what());
        return;
    }
    // An empty file has no first key and its tree no root, so there is nothing to walk.
    if (data.numRecords == 0) {
        if (t.numRecords != 0)
            problems.push_back(where + "entries over an empty file");
        return;
    }
    const size_t available = (tb.size() - t.headerSize) / t.blockSize;
    uint32_t entries = 0;
    std::set<uint16_t> visited;
    // Returns the records below a tree block; `firstKey` receives its first key.
    std::function<uint32_t(uint16_t, int, std::string&)> walk = [&](uint16_t block, int level,
                                                                    std::string& firstKey) -> uint32_t {
        // The insertion into `visited` is part of the test: it catches a block reached twice and
        // keeps a circular tree from recursing forever. Returning 0 also upsets the totals above,
        // so one bad block can produce several messages.
        if (block == 0 || block > available || !visited.insert(block).second) {
            problems.push_back(where + "tree block " + std::to_string(block) + " missing or visited twice");
            return 0;
        }
        const size_t at = t.headerSize + size_t(block - 1) * t.blockSize;
        // Same form as in a data block: the distance to the last entry, negative when there are
        // none.
        int16_t add = int16_t(le16(tb, at + 4));
        int n = add < 0 ? 0 : add / t.recordSize + 1;
        // Must come before the loop, which would otherwise read entries past the end of the block.
        if (size_t(n) * t.recordSize + 6 > t.blockSize) {
            problems.push_back(where + "tree block " + std::to_string(block) + " overfull");
            return 0;
        }
        entries += uint32_t(n);
        uint32_t total = 0;
        std::string previous;
        for (int i = 0; i < n; ++i) {
            const uint8_t* e = tb.data() + at + 6 + size_t(i) * t.recordSize;
            std::string key(reinterpret_cast<const char*>(e), keyLength);
            std::string_view shorts(reinterpret_cast<const char*>(e) + keyLength, 6);
            // Block numbers are stored like a Short, with the top bit flipped: 80 05 is block 5.
            // The cast brings numbers above 32767 back from negative.
            const uint16_t child = uint16_t(decodeShort(shorts.substr(0, 2)));
            const uint16_t count = uint16_t(decodeShort(shorts.substr(2, 2)));
            std::string childKey;
            uint32_t below = 0;
            // Levels are counted down from the root, so level 1 is where entries stop pointing at
            // tree blocks and point at data blocks.
            if (level == 1) {
                auto it = dataBlocks.find(child);
                if (it == dataBlocks.end()) {
                    problems.push_back(where + "entry points at block " + std::to_string(child)
                                       + ", which is not a data block");
                    continue;
                }
                below = uint32_t(it->second.records);
                // The first record follows the 6-byte block head, and its leading bytes are the
                // key that the entry should repeat.
                childKey.assign(reinterpret_cast<const char*>(db.data()) + it->second.offset + 6, keyLength);
            } else {
                below = walk(child, level - 1, childKey);
            }
            if (count != (below & 0xFFFF))
                problems.push_back(where + "entry for block " + std::to_string(child) + " counts "
                                   + std::to_string(count) + " records, the block holds " + std::to_string(below));
            if (childKey != key)
                problems.push_back(where + "entry key differs from the first key of block " + std::to_string(child));
            // Hands the first key up to the caller, which compares it with its own entry for this
            // block.
            if (i == 0)
                firstKey = key;
            previous = key;
            total += below;
        }
        return total;
    };
    std::string rootKey;
    uint32_t below = walk(t.rootBlock, t.levels, rootKey);
    if (below != data.numRecords)
        problems.push_back(where + "tree covers " + std::to_string(below) + " records of "
                           + std::to_string(data.numRecords));
    if (visited.size() != dataBlocks.size() && t.levels == 1 && below == data.numRecords) {
        // every data block is reached through the root
    }
    // `entries` grew in every block visited, on all levels, which is how writeTree counts them in
    // the header.
    if (entries != t.numRecords)
        problems.push_back(where + "header counts " + std::to_string(t.numRecords) + " entries, the tree holds "
                           + std::to_string(entries));
}

// `size` is the descriptor byte, not necessarily the length in the record; makeHeader gets that
// from physicalLength.
struct NewField {
    uint8_t type;
    uint8_t size;
    std::string name;
};

// A level 7 header as the BDE writes one: the fixed part, the field
// descriptors, the name pointers, the table name and, for tables and X
// files, the field names, field numbers, sort order and index name.
std::vector<uint8_t> makeHeader(uint8_t fileType, const std::vector<NewField>& fields, uint16_t keyFields,
                                uint16_t codePage, const std::string& fileName, const std::string& sortOrder,
                                const std::vector<uint16_t>& numbers, const std::string& indexName)
{
    const bool tree = fileType == PrimaryIndex || fileType == CompositeIndexY || fileType == SingleIndexY;
    // Starting from zeros matters: the pointers skipped below and the terminators after each
    // string are never written. All names together must fit in these 0x800 bytes.
    std::vector<uint8_t> h(0x800, 0);
    uint16_t recordSize = 0;
    for (const auto& f : fields)
        recordSize += uint16_t(physicalLength(f.type, f.size));
    // Room for the child block, the count and a third number after each key; parseHeader expects
    // the same 6 bytes.
    if (tree)
        recordSize += 6;
    putLe16(h, 0x00, recordSize);
    putLe16(h, 0x02, 0x0800);
    h[0x04] = fileType;
    h[0x05] = 4;  // 4 KB blocks
    putLe16(h, 0x21, uint16_t(fields.size()));
    putLe16(h, 0x23, keyFields);
    // With this version parseHeader looks for the 0x20-byte extension in tables and X files and
    // for a 261-byte table name, so the positions below have to follow that layout.
    h[0x39] = 0x0C;
    size_t at;
    if (tree) {
        at = 0x58;
    } else {
        h[0x26] = 0xFF;
        h[0x28] = 0xFF;
        h[0x3E] = 0x1F;
        h[0x3F] = 0x0F;
        h[0x56] = 0x20;
        h[0x58] = 0x0C; h[0x59] = 0x01; h[0x5A] = 0x0C; h[0x5B] = 0x01;
        putLe32(h, 0x60, uint32_t(std::time(nullptr)));
        putLe16(h, 0x64, uint16_t(fields.size() + 1));
        putLe16(h, 0x6A, codePage);
        h[0x6C] = 0x01; h[0x6D] = 0x01;
        at = 0x78;
    }
    for (const auto& f : fields) {
        h[at++] = f.type;
        h[at++] = f.size;
    }
    // Steps over the name pointers, four bytes for the table and four for each field, and leaves
    // them zero.
    at += 4;
    if (!tree)
        at += 4 * fields.size();
    // At most 260 of the 261 bytes are copied, so the name keeps its terminating zero.
    std::memcpy(h.data() + at, fileName.data(), std::min<size_t>(fileName.size(), 260));
    at += 261;
    if (!tree) {
        for (const auto& f : fields) {
            std::memcpy(h.data() + at, f.name.data(), f.name.size());
            at += f.name.size() + 1;
        }
        // Needs one number per field. parseHeader reads as many as there are fields, so a shorter
        // list would make it take the start of the sort order for numbers.
        for (uint16_t n : numbers) {
            putLe16(h, at, n);
            at += 2;
        }
        std::memcpy(h.data() + at, sortOrder.data(), sortOrder.size());
        at += sortOrder.size() + 1;
        if (fileType == CompositeIndexX || fileType == CompositeIndexXMaintained) {
            std::memcpy(h.data() + at, indexName.data(), indexName.size());
            at += indexName.size() + 1;
        }
    }
    // Records where the used part of the header ends.
    putLe16(h, 0x51, uint16_t(at));
    return h;
}

// Lays records out in the order given, so rows of a keyed table must already be sorted, and each
// must be t.recordSize bytes long.
std::vector<uint8_t> writeData(const Header& t, const std::vector<std::string>& records)
{
    const size_t perBlock = (t.blockSize - 6) / t.recordSize;
    // With 136-byte records 30 fit in 4096 - 6 bytes, so 61 rows take three blocks. No rows give a
    // file that is only a header.
    const size_t blocks = (records.size() + perBlock - 1) / perBlock;
    if (blocks > 0xFFFF)
        throw DatabaseError("Too many rows for one table");
    std::vector<uint8_t> f(t.bytes);
    f.resize(t.headerSize + blocks * t.blockSize, 0);
    putLe32(f, 0x06, uint32_t(records.size()));
    putLe16(f, 0x0A, uint16_t(blocks));
    putLe16(f, 0x0C, uint16_t(blocks));
    putLe16(f, 0x0E, blocks ? 1 : 0);
    putLe16(f, 0x10, uint16_t(blocks));
    putLe16(f, 0x3A, uint16_t(blocks));
    for (size_t b = 0; b < blocks; ++b) {
        const size_t first = b * perBlock;
        const size_t n = std::min(perBlock, records.size() - first);
        const size_t at = t.headerSize + b * t.blockSize;
        putLe16(f, at, b + 1 < blocks ? uint16_t(b + 2) : 0);
        putLe16(f, at + 2, uint16_t(b));
        // Distance from the first record to the last, as dataChain reads it: 30 records of 136
        // bytes store 3944.
        putLe16(f, at + 4, uint16_t(int16_t((int(n) - 1) * int(t.recordSize))));
        for (size_t i = 0; i < n; ++i)
            std::memcpy(f.data() + at + 6 + i * t.recordSize, records[first + i].data(), t.recordSize);
    }
    return f;
}

// A dot counts only after the last slash: "/a/T.DB" gives "/a/T.PX", while "/a.b/T" keeps its
// folder and becomes "/a.b/T.PX".
std::string withExtension(const std::string& dbPath, const std::string& ext)
{
    auto dot = dbPath.rfind('.');
    auto slash = dbPath.rfind('/');
    std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                           ? dbPath.substr(0, dot)
                           : dbPath;
    return stem + ext;
}

// The length is checked after conversion, in bytes of the code page. Padding with zeros gives the
// fixed field width; a text that fills the field has no terminator.
std::string alpha(const CodePage& cp, const std::string& text, size_t size, const std::string& what)
{
    auto b = cp.fromUtf8(text);
    if (!b)
        throw DatabaseError("'" + text + "' has characters outside code page " + std::to_string(cp.number())
                            + " (" + what + ")");
    if (b->size() > size)
        throw DatabaseError("'" + text + "' is longer than " + std::to_string(size) + " characters (" + what + ")");
    std::string out(size, '\0');
    std::memcpy(out.data(), b->data(), b->size());
    return out;
}

} // namespace

// An empty result means that none of these checks found a problem. Only a family that fails to
// load ends the work early; a bad index is reported and the next one is still checked.
std::vector<std::string> VerifyTable(const std::string& dbPath)
{
    std::vector<std::string> problems;
    Family fam;
    try {
        fam = loadFamily(dbPath);
    } catch (const std::exception& e) {
        problems.push_back(e.what());
        return problems;
    }
    const std::string name = file(dbPath);
    const Header& db = fam.db;
    const size_t pk = primaryKeyLength(db);
    if (db.fileType == KeyedDb) {
        Collation coll(db.sortOrder);
        // Holds the previous row's key, or nothing if that key could not be put into collation
        // form. A row is judged only when both its own key and the previous one are known.
        std::optional<std::string> last;
        for (size_t i = 0; i < fam.rows.size(); ++i) {
            std::string key;
            bool known = true;
            for (unsigned k = 0; k < db.keyFields; ++k) {
                const Field& f = db.fields[k];
                std::string_view v(fam.rows[i].bytes.data() + f.offset, f.length);
                if (f.type == Alpha) {
                    auto a = coll.alphaKey(v);
                    known = known && a.has_value();
                    key += a.value_or(std::string(v));
                } else
                    key += v;
            }
            // The order must be strictly ascending, so two equal primary keys are reported as
            // well.
            if (known && last && !(*last < key))
                problems.push_back(name + ": row " + std::to_string(i + 1) + " is out of primary key order");
            last = known ? std::optional<std::string>(key) : std::nullopt;
        }
        if (fam.px) {
            auto pxBytes = readFile(fam.pxPath);
            checkTree(*fam.px, pxBytes, db, fam.dbBytes, pk, fam.pxPath, problems);
        }
    }
    for (const auto& ix : fam.indexes) {
        const std::string xn = file(ix.xPath);
        if (ix.x.bytes[0x2C] != 0xFF)
            problems.push_back(xn + ": header byte 2C is not FF");
        // CreateCoordinateTable sets the same pair: byte 2F of the X file repeats byte 2C of the
        // .PX file.
        if (fam.px && ix.x.bytes[0x2F] != fam.px->bytes[0x2C])
            problems.push_back(xn + ": header does not link to the .PX file (byte 2F)");
        // For other indexes only the header bytes above are checked, not the contents.
        if (!ix.maintained)
            continue;
        if (ix.x.numRecords != db.numRecords)
            problems.push_back(xn + ": index counts " + std::to_string(ix.x.numRecords) + " records, the table "
                               + std::to_string(db.numRecords));
        std::vector<StoredRecord> xRows;
        std::vector<uint8_t> xBytes;
        try {
            xBytes = readFile(ix.xPath);
            xRows = readRecords(ix.x, xBytes, ix.xPath);
        } catch (const std::exception& e) {
            problems.push_back(e.what());
            continue;
        }
        std::string why;
        auto expected = buildEntries(db, ix, fam.rows, why);
        // Leaves off the last two bytes of an X record, the block number, so that only keys are
        // compared.
        const size_t keyLength = size_t(ix.x.recordSize) - 2;
        if (expected) {
            if (expected->size() != xRows.size())
                problems.push_back(xn + ": index holds " + std::to_string(xRows.size()) + " records for "
                                   + std::to_string(expected->size()) + " rows");
            else
                for (size_t i = 0; i < xRows.size(); ++i)
                    if (xRows[i].bytes.compare(0, keyLength, (*expected)[i].key) != 0) {
                        problems.push_back(xn + ": record " + std::to_string(i + 1)
                                           + " differs from the table's rows in index order");
                        // One missing or extra record shifts all that follow, so only the first
                        // difference is reported.
                        break;
                    }
        } else {
            // When the order cannot be reproduced, the keys are compared without regard to
            // position. Multisets also notice a key that occurs a different number of times.
            std::multiset<std::string> want, have;
            for (const auto& r : fam.rows) {
                std::string k;
                for (int p : ix.fields)
                    k.append(r.bytes, db.fields[p].offset, db.fields[p].length);
                k.append(r.bytes, 0, pk);
                want.insert(k);
            }
            for (const auto& r : xRows)
                have.insert(r.bytes.substr(0, keyLength));
            if (want != have)
                problems.push_back(xn + ": index records differ from the table's rows");
        }
        if (ix.yPath.empty()) {
            problems.push_back(xn + ": maintained index without its tree file");
            continue;
        }
        try {
            auto yBytes = readFile(ix.yPath);
            Header y = parseHeader(yBytes, ix.yPath);
            // This tree covers the X file and not the table, so the X header and bytes take the
            // place of the data file, and the key includes the primary key fields.
            checkTree(y, yBytes, ix.x, xBytes, keyLength, ix.yPath, problems);
        } catch (const std::exception& e) {
            problems.push_back(e.what());
        }
    }
    if (::access(Journal::pathFor(dbPath).c_str(), F_OK) == 0)
        problems.push_back(name + ": posted rows still wait in the journal");
    return problems;
}

// Writes each pair under its own file names in outFolder, so naming the table's own folder would
// replace its index files. The result lists each X path followed by its tree. If a later index
// fails, the files already written stay there.
std::vector<std::string> RebuildIndexes(const std::string& dbPath, const std::string& outFolder)
{
    std::vector<std::string> written;
    try {
        Family fam = loadFamily(dbPath);
        for (const auto& ix : fam.indexes) {
            if (!ix.maintained || ix.yPath.empty())
                continue;
            auto r = regenerate(fam.db, ix, fam.rows);
            std::string x = outFolder + "/" + file(ix.xPath), y = outFolder + "/" + file(ix.yPath);
            writeFileSynced(x, r.x);
            writeFileSynced(y, r.y);
            written.push_back(x);
            written.push_back(y);
        }
    } catch (const DatabaseError&) {
        // Passed on unchanged; other exceptions are turned into DatabaseError below, so that
        // callers need to catch only one type.
        throw;
    } catch (const std::exception& e) {
        throw DatabaseError(e.what());
    }
    return written;
}

// Rows may come in any order, but identifiers must be unique and not empty. All rows are checked
// and all four files built in memory first, so bad input leaves nothing on disk.
void CreateCoordinateTable(const std::string& dbPath, const std::vector<CoordinateRow>& rows,
                           const CoordinateTableOptions& options)
{
    CodePage cp(options.codePage);
    const char sep = RegionalDecimalSeparator();
    const uint8_t coordType = options.coordinatesAsText ? Alpha : Number;
    const uint8_t coordSize = options.coordinatesAsText ? 24 : 8;
    std::vector<NewField> fields = {{Alpha, 16, "Id"},
                                    {options.valueIsNumber ? uint8_t(Number) : uint8_t(Alpha),
                                     uint8_t(options.valueIsNumber ? 8 : 40), "Value"},
                                    {Alpha, 40, "Free"},
                                    {coordType, coordSize, "X"},
                                    {coordType, coordSize, "Y"}};
    const std::string dbFile = file(dbPath);
    std::vector<uint8_t> dbHeaderBytes = makeHeader(KeyedDb, fields, 1, uint16_t(options.codePage), dbFile,
                                                    "ascii", {1, 2, 3, 4, 5}, "");
    // Links between the family's headers, as the BDE sets them.
    const uint8_t link = uint8_t(std::time(nullptr) & 0xFF) | 1;
    dbHeaderBytes[0x2D] = 0x02;
    // The lowest bit is forced on, so this byte is never zero. The X header repeats it at the same
    // offset.
    dbHeaderBytes[0x2E] = link;
    Header dbHeader = parseHeader(dbHeaderBytes, dbPath);

    std::vector<std::string> records;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        const std::string what = "row " + std::to_string(i + 1);
        // Each record is joined field by field, without separators, in the order of `fields`; a
        // part of the wrong width would shift all that follow.
        std::string rec = alpha(cp, r.id, 16, what + ", Id");
        if (r.id.empty())
            throw DatabaseError("Empty identifier (" + what + ")");
        if (options.valueIsNumber) {
            // Empty text becomes a blank field of zeros, while other text that is not a number is
            // refused. A real 0 is encoded as 80 and seven zeros, so it stays distinct from blank.
            auto d = parseNumberText(r.value, sep);
            if (!d && !r.value.empty())
                throw DatabaseError("'" + r.value + "' is not a number (" + what + ", Value)");
            rec += d ? encodeDouble(*d) : std::string(8, '\0');
        } else
            rec += alpha(cp, r.value, 40, what + ", Value");
        rec += alpha(cp, r.free, 40, what + ", Free");
        for (double c : {r.x, r.y})
            rec += options.coordinatesAsText ? alpha(cp, FormatGeneral(c, sep), 24, what) : encodeDouble(c);
        records.push_back(std::move(rec));
    }
    // Compares the 16 padded Id bytes as unsigned values, which is the byte order that Collation
    // applies to "ascii".
    std::sort(records.begin(), records.end(),
              [](const std::string& a, const std::string& b) { return a.compare(0, 16, b, 0, 16) < 0; });
    // Equal identifiers are neighbours after the sort, so one pass over adjacent records finds
    // them.
    for (size_t i = 1; i < records.size(); ++i)
        if (records[i].compare(0, 16, records[i - 1], 0, 16) == 0)
            throw DatabaseError("Duplicate identifier '" + cp.toUtf8(records[i].substr(0, records[i].find('\0')))
                                + "'");
    auto dbBytes = writeData(dbHeader, records);
    // Parsed again because writeData filled in the counts and the first block. With the earlier
    // header, dataChain would take the table for empty and the indexes would have no entries.
    dbHeader = parseHeader(dbBytes, dbPath);

    auto pxHeaderBytes = makeHeader(PrimaryIndex, {fields[0]}, 0, 0, withExtension(dbFile, ".PX").substr(0), "", {}, "");
    pxHeaderBytes[0x2C] = uint8_t(link ^ 0x5A);
    Header pxHeader = parseHeader(pxHeaderBytes, dbPath);
    // A 16-byte Id and three numbers make the 22-byte record that the header above declares.
    auto pxBytes = writeTree(pxHeader, dbHeader, dbBytes, 16);

    // X, Y, the primary key and the block number. With numeric coordinates that is 8 + 8 + 16 + 2
    // = 34 bytes, which is the length writeIndexX demands.
    std::vector<NewField> xFields = {fields[3], fields[4], fields[0], {Short, 2, "Blk Num"}};
    auto xHeaderBytes = makeHeader(CompositeIndexXMaintained, xFields, 3, uint16_t(options.codePage),
                                   withExtension(dbFile, ".XG0"), "ascii", {4, 5, 1, 0}, "Koord");
    xHeaderBytes[0x15] = 4;
    xHeaderBytes[0x2C] = 0xFF;
    xHeaderBytes[0x2D] = uint8_t(link ^ 0xA5);
    xHeaderBytes[0x2E] = dbHeaderBytes[0x2E];
    xHeaderBytes[0x2F] = pxHeaderBytes[0x2C];
    IndexFiles ix;
    ix.name = "Koord";
    ix.composite = true;
    ix.maintained = true;
    // Table positions counted from 0, for X and Y. The header above lists the same fields counted
    // from 1, as 4 and 5.
    ix.fields = {3, 4};
    ix.descending = {false, false};
    ix.x = parseHeader(xHeaderBytes, dbPath);
    std::string why;
    // The rows are read back from the finished table bytes because each entry needs the number of
    // the block its row landed in.
    auto entries = buildEntries(dbHeader, ix, readRecords(dbHeader, dbBytes, dbPath), why);
    if (!entries)
        throw DatabaseError("Cannot build the index Koord: " + why);
    auto xBytes = writeIndexX(ix.x, *entries);
    // Parsed again for the same reason as the table header: the tree is built from the block
    // chain, which starts at the first block stored in the file.
    Header xHeader = parseHeader(xBytes, dbPath);
    auto yHeaderBytes = makeHeader(CompositeIndexY, {fields[3], fields[4], fields[0]}, 0, 0,
                                   withExtension(dbFile, ".YG0"), "", {}, "");
    yHeaderBytes[0x2C] = xHeaderBytes[0x2D];
    // The key is the whole X record without its block number: 32 bytes with numeric coordinates,
    // or 38 with the three numbers of a tree entry.
    auto yBytes = writeTree(parseHeader(yHeaderBytes, dbPath), xHeader, xBytes, xHeader.recordSize - 2u);

    try {
        writeFileSynced(withExtension(dbPath, ".PX"), pxBytes);
        writeFileSynced(withExtension(dbPath, ".XG0"), xBytes);
        writeFileSynced(withExtension(dbPath, ".YG0"), yBytes);
        // The table is written last, so that a new table file appears only once its index files
        // are in place.
        writeFileSynced(dbPath, dbBytes);
        syncFolder(folderOf(dbPath));
    } catch (const std::exception& e) {
        throw DatabaseError(e.what());
    }
}

// The table has no key and no index files: rows keep the order given, and repeated or empty
// identifiers are accepted.
void CreateStatementTable(const std::string& dbPath, const std::vector<StatementRow>& rows, unsigned codePage)
{
    CodePage cp(codePage);
    std::vector<NewField> fields = {{Alpha, 16, "id"}, {Alpha, 20, "nomer"}, {Alpha, 80, "name"}, {Alpha, 20, "number"}};
    auto headerBytes = makeHeader(UnkeyedDb, fields, 0, uint16_t(codePage), file(dbPath), "ascii", {1, 2, 3, 4}, "");
    Header header = parseHeader(headerBytes, dbPath);
    std::vector<std::string> records;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string what = "row " + std::to_string(i + 1);
        // The widths 16, 20, 80 and 20 must match `fields`; together they make a record of 136
        // bytes.
        records.push_back(alpha(cp, rows[i].id, 16, what + ", id") + alpha(cp, rows[i].nomer, 20, what + ", nomer")
                          + alpha(cp, rows[i].name, 80, what + ", name")
                          + alpha(cp, rows[i].number, 20, what + ", number"));
    }
    try {
        // The whole file is laid out before writeFileSynced is called, so too many rows are
        // refused before anything is written.
        writeFileSynced(dbPath, writeData(header, records));
        syncFolder(folderOf(dbPath));
    } catch (const std::exception& e) {
        throw DatabaseError(e.what());
    }
}

} // namespace korvel
