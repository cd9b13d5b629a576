/*
 * Turns the bytes of Paradox tables and index files into checked headers, rows and numbers, and
 * turns rows back into index files. parseHeader comes first, because the block walk, the record
 * reader and the writers take their sizes and offsets from the Header it returns. Reading goes
 * from dataChain, which follows the block links, to readRecords, which copies rows out along with
 * their block numbers. Rebuilding goes the other way: buildEntries sorts rows into entries,
 * writeIndexX lays them out in blocks, and writeTree condenses the blocks of a finished file into
 * levels under one root. Malformed input ends in a FormatError, while an index order that cannot
 * be reproduced is reported through the return value.
 */
#include "Paradox.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace korvel::paradox {

namespace {

[[noreturn]] void corrupt(const std::string& name, const std::string& what)
{
    throw FormatError("Corrupt table/index header: " + what + ". File: " + name);
}

// The answer decides whether parseHeader looks for the field descriptors at 0x78 or at 0x58, so a
// wrong one would shift every field.
bool hasExtension(uint8_t fileType, uint8_t version)
{
    // Tables and X files of format 4.0 and later carry the 0x20-byte extension.
    bool shaped = fileType == KeyedDb || fileType == UnkeyedDb || fileType == SingleIndexX
                  || fileType == SingleIndexXMaintained || fileType == CompositeIndexX
                  || fileType == CompositeIndexXMaintained;
    return shaped && version >= 5;
}

// Leaves `at` just past the terminating zero, so that consecutive calls read consecutive strings.
// The zero must lie before `end`: for "AB" and its zero at offset 10 the result is "AB" and `at`
// becomes 13.
std::string cString(std::span<const uint8_t> b, size_t& at, size_t end, const std::string& name,
                    const char* what)
{
    size_t start = at;
    while (at < end && b[at] != 0)
        ++at;
    if (at >= end)
        corrupt(name, std::string("unterminated ") + what);
    std::string s(reinterpret_cast<const char*>(b.data()) + start, at - start);
    ++at;
    return s;
}

} // namespace

// There is no bounds check here; callers must know that at + 1 lies inside the span. The bytes 34
// 12 give 0x1234.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t le32(std::span<const uint8_t> b, size_t at)
{
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted left by 24 as a
    // plain int would run into the sign bit.
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16)
           | (uint32_t(b[at + 3]) << 24);
}
void putLe16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void putLe32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// Zero stands both for an unknown type and for a field without width, and parseHeader rejects
// either. The size byte sets the length only in the first group; a BCD field takes 17 bytes
// whatever its size byte, which holds the decimals.
size_t physicalLength(uint8_t type, uint8_t size)
{
    switch (type) {
    case Alpha: case Memo: case Blob: case FmtMemo: case Ole: case Graphic: case Bytes:
        return size;
    case Date: case Long: case Time: case AutoInc: return 4;
    case Short: return 2;
    case Currency: case Number: case Timestamp: return 8;
    case Logical: return 1;
    case Bcd: return 17;
    default: return 0;
    }
}

// Bcd, Bytes and the blob types are left out, which makes buildEntries refuse an index on them.
bool orderableKeyType(uint8_t t)
{
    return t == Alpha || t == Number || t == Currency || t == Short || t == Long || t == Date || t == Time
           || t == Timestamp || t == Logical || t == AutoInc;
}

const char* typeName(uint8_t type)
{
    switch (type) {
    case Alpha: return "Alpha";
    case Date: return "Date";
    case Short: return "Short";
    case Long: return "Long Integer";
    case Currency: return "Money";
    case Number: return "Number";
    case Logical: return "Logical";
    case Memo: return "Memo";
    case Blob: return "Binary";
    case FmtMemo: return "Formatted Memo";
    case Ole: return "OLE";
    case Graphic: return "Graphic";
    case Time: return "Time";
    case Timestamp: return "Timestamp";
    case AutoInc: return "Autoincrement";
    case Bcd: return "BCD";
    case Bytes: return "Bytes";
    default: return "unknown";
    }
}

// Range-checks the fixed part first, then moves the cursor `at` through the variable part. The
// order matters, as each later position depends on the version, field count and field lengths read
// before it.
Header parseHeader(std::span<const uint8_t> b, const std::string& name)
{
    if (b.size() < 0x58)
        corrupt(name, "file shorter than a header");
    Header h;
    h.recordSize = le16(b, 0x00);
    h.headerSize = le16(b, 0x02);
    h.fileType = b[0x04];
    uint8_t maxTableSize = b[0x05];
    h.numRecords = le32(b, 0x06);
    h.usedBlocks = le16(b, 0x0A);
    h.fileBlocks = le16(b, 0x0C);
    h.firstBlock = le16(b, 0x0E);
    h.lastBlock = le16(b, 0x10);
    h.rootBlock = le16(b, 0x1E);
    h.levels = b[0x20];
    h.numFields = le16(b, 0x21);
    h.keyFields = le16(b, 0x23);
    h.fileVersion = b[0x39];

    if (h.fileType > CompositeIndexXMaintained)
        corrupt(name, "unknown file type " + std::to_string(h.fileType));
    if (maxTableSize < 1 || maxTableSize > 32)
        corrupt(name, "block size " + std::to_string(maxTableSize) + " KB");
    h.blockSize = size_t(maxTableSize) * 0x400;
    // A multiple of 0x800 that is not zero is at least 0x800, so the extension bytes read further
    // down are sure to be present.
    if (h.headerSize < 0x58 || h.headerSize > b.size() || h.headerSize % 0x800 != 0)
        corrupt(name, "header size " + std::to_string(h.headerSize));
    // The 6 bytes are the block head: next, previous and byte count. Passing this check means that
    // at least one record fits in a block, so the records-per-block divisions elsewhere never give
    // zero.
    if (h.recordSize == 0 || h.recordSize + 6u > h.blockSize)
        corrupt(name, "record size " + std::to_string(h.recordSize));
    if (h.numFields == 0 || h.numFields > 255)
        corrupt(name, "field count " + std::to_string(h.numFields));
    if (h.keyFields > h.numFields)
        corrupt(name, "key field count " + std::to_string(h.keyFields));
    // The header is kept whole because the writers use it as a template and so carry over the
    // bytes that are not interpreted here.
    h.bytes.assign(b.begin(), b.begin() + h.headerSize);

    const bool ext = hasExtension(h.fileType, h.fileVersion);
    size_t at = ext ? 0x78 : 0x58;
    if (ext)
        h.codePage = le16(b, 0x6A);
    const size_t end = h.headerSize;
    // Two bytes for each descriptor, plus the four of the table name pointer that follows them.
    if (at + 2u * h.numFields + 4 > end)
        corrupt(name, "field descriptors beyond the header");
    size_t offset = 0;
    for (unsigned i = 0; i < h.numFields; ++i) {
        Field f;
        f.type = b[at + 2 * i];
        f.size = b[at + 2 * i + 1];
        f.length = physicalLength(f.type, f.size);
        if (f.length == 0)
            corrupt(name, "field " + std::to_string(i + 1) + " has type " + std::to_string(f.type)
                              + " and size " + std::to_string(f.size));
        if (f.type == Bcd && f.size > 32)
            corrupt(name, "BCD field " + std::to_string(i + 1) + " with " + std::to_string(f.size) + " decimals");
        if ((f.type == Memo || f.type == Blob || f.type == FmtMemo || f.type == Ole || f.type == Graphic)
            && f.size < 10)
            corrupt(name, "blob field " + std::to_string(i + 1) + " shorter than its pointer");
        // Offsets are running sums: fields of 16, 40 and 8 bytes start at 0, 16 and 56.
        f.offset = offset;
        offset += f.length;
        h.fields.push_back(f);
    }
    // Tree entries end in three 2-byte numbers that have no descriptor, so a 16-byte key makes a
    // 22-byte record.
    if (offset + (h.isTree() ? 6u : 0u) != h.recordSize)
        corrupt(name, "fields of " + std::to_string(offset) + " bytes in records of "
                          + std::to_string(h.recordSize));
    at += 2u * h.numFields;
    at += 4;  // table name pointer
    if (h.isTree()) {
        return h;  // no field names, numbers or sort order
    }
    at += 4u * h.numFields;  // field name pointers
    // The name area has a fixed width that depends on the version. It is skipped rather than read,
    // but the field names start right after it.
    const size_t tableNameLength = h.fileVersion >= 0x0C ? 261 : 79;
    at += tableNameLength;
    if (at > end)
        corrupt(name, "table name beyond the header");
    for (auto& f : h.fields)
        f.rawName = cString(b, at, end, name, "field name");
    if (at + 2u * h.numFields > end)
        corrupt(name, "field numbers beyond the header");
    for (unsigned i = 0; i < h.numFields; ++i)
        h.fieldNumbers.push_back(le16(b, at + 2 * i));
    at += 2u * h.numFields;
    h.sortOrder = cString(b, at, end, name, "sort order");
    if (h.fileType == CompositeIndexX || h.fileType == CompositeIndexXMaintained)
        h.indexName = cString(b, at, end, name, "index name");
    return h;
}

// Blocks are numbered from 1, and a link of 0 means none. Each block is checked against the file
// size before its head is read, and `b` must be the file that `h` was parsed from.
std::vector<BlockRef> dataChain(const Header& h, std::span<const uint8_t> b, const std::string& name)
{
    std::vector<BlockRef> chain;
    if (h.numRecords == 0 && h.firstBlock == 0)
        return chain;
    // Counts whole blocks only, so a cut-off last block is treated as lying beyond the end of the
    // file.
    const size_t available = (b.size() - h.headerSize) / h.blockSize;
    // Without the set of visited numbers, a link back to an earlier block would keep the walk
    // going forever.
    std::set<uint16_t> seen;
    uint16_t n = h.firstBlock;
    uint16_t prev = 0;
    const size_t perBlock = (h.blockSize - 6) / h.recordSize;
    while (n != 0) {
        if (n > available)
            corrupt(name, "block " + std::to_string(n) + " beyond the end of the file");
        if (!seen.insert(n).second)
            corrupt(name, "block chain loops at block " + std::to_string(n));
        BlockRef r;
        r.number = n;
        r.offset = h.headerSize + size_t(n - 1) * h.blockSize;
        r.next = le16(b, r.offset);
        r.prev = le16(b, r.offset + 2);
        // The head stores the distance from the first record to the last, not a count. With
        // 100-byte records, 300 means four records, 0 means one, and a negative value means an
        // empty block.
        int16_t add = int16_t(le16(b, r.offset + 4));
        if (add < 0)
            r.records = 0;
        else {
            if (add % h.recordSize != 0 || size_t(add / h.recordSize + 1) > perBlock)
                corrupt(name, "block " + std::to_string(n) + " claims " + std::to_string(add)
                                  + " bytes of records");
            r.records = add / h.recordSize + 1;
        }
        // `prev` starts at 0, so this also requires the first block to have no predecessor.
        if (r.prev != prev)
            corrupt(name, "block " + std::to_string(n) + " links back to block "
                              + std::to_string(r.prev) + " instead of " + std::to_string(prev));
        chain.push_back(r);
        prev = n;
        n = r.next;
    }
    return chain;
}

// Rows come out in chain order, which for a keyed table is the primary key order that buildEntries
// expects.
std::vector<StoredRecord> readRecords(const Header& h, std::span<const uint8_t> b, const std::string& name)
{
    std::vector<StoredRecord> rows;
    // The count is only a claim until the blocks have been read, so a very large one gets no
    // reservation instead of a huge allocation.
    rows.reserve(h.numRecords < 1000000 ? h.numRecords : 0);
    for (const auto& blk : dataChain(h, b, name)) {
        for (int i = 0; i < blk.records; ++i) {
            StoredRecord r;
            const size_t at = blk.offset + 6 + size_t(i) * h.recordSize;
            r.bytes.assign(reinterpret_cast<const char*>(b.data()) + at, h.recordSize);
            r.block = blk.number;
            r.slot = uint16_t(i);
            rows.push_back(std::move(r));
        }
    }
    // Chain and header must agree; otherwise a chain that ends early would pass for a shorter
    // table.
    if (rows.size() != h.numRecords)
        corrupt(name, "header counts " + std::to_string(h.numRecords) + " records, blocks hold "
                          + std::to_string(rows.size()));
    return rows;
}

// An empty view counts as blank too, because all_of holds for an empty range.
bool isBlank(std::string_view bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

namespace {
uint64_t be64(std::string_view s)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | uint8_t(s[i]);
    return v;
}

// Reads 32 digits from the nibbles of bytes 1 to 16; a negative value stores each digit as 15
// minus itself, so 3 is stored as 12. Digits ending in 12345 with two decimals give 123.45. A
// nibble that is no digit gives nullopt, and a double cannot keep all 32 digits exactly.
std::optional<double> decodeBcd(std::string_view s, uint8_t decimals)
{
    const bool positive = uint8_t(s[0]) & 0x80;
    double v = 0;
    for (int n = 2; n < 34; ++n) {  // nibbles after the sign byte
        int nib = (uint8_t(s[n / 2]) >> ((n % 2) ? 0 : 4)) & 0x0F;
        if (!positive)
            nib = 15 - nib;
        if (nib > 9)
            return std::nullopt;
        v = v * 10 + nib;
    }
    v /= std::pow(10.0, decimals);
    return positive ? v : -v;
}
} // namespace

// Flipping the top bit undoes the stored form: 80 05 gives 5 and 7F FF gives -1.
int16_t decodeShort(std::string_view s)
{
    return int16_t(uint16_t(((uint8_t(s[0]) << 8) | uint8_t(s[1])) ^ 0x8000));
}
int32_t decodeLong(std::string_view s)
{
    uint32_t v = (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16)
                 | (uint32_t(uint8_t(s[2])) << 8) | uint8_t(s[3]);
    return int32_t(v ^ 0x80000000u);
}

std::optional<double> decodeNumber(uint8_t type, std::string_view s, uint8_t bcdDecimals)
{
    // Blank has to be tested first, since all-zero bytes would otherwise decode to an extreme
    // value, for a Short -32768.
    if (isBlank(s))
        return std::nullopt;
    switch (type) {
    case Short: return decodeShort(s);
    // Dates and times come back as the raw stored integer; turning a date's day number into a
    // calendar date is left to dateFromDays.
    case Long: case AutoInc: case Date: case Time: return decodeLong(s);
    case Number: case Currency: case Timestamp: {
        uint64_t v = be64(s);
        // A set top bit marks a value that was not negative, where only that bit was flipped. For
        // negative values every bit was inverted, so all of them are turned back.
        v = (v & 0x8000000000000000ull) ? (v ^ 0x8000000000000000ull) : ~v;
        double d;
        std::memcpy(&d, &v, 8);
        return d;
    }
    // The top bit is masked off because it is set for false as well: 80 is false and 81 is true.
    case Logical: return (uint8_t(s[0]) & 0x7F) ? 1.0 : 0.0;
    case Bcd: return decodeBcd(s, bcdDecimals);
    default: return std::nullopt;
    }
}

// Gives eight bytes that memcmp orders as the numbers themselves are ordered. 1.0, in memory 3FF0
// and zeros, is stored as BFF0 and zeros; -1.0, BFF0 and zeros, becomes 400F followed by FF bytes,
// which sorts lower.
std::string encodeDouble(double d)
{
    if (d == 0)
        d = 0.0;  // -0 stores as +0
    uint64_t v;
    std::memcpy(&v, &d, 8);
    v = (v & 0x8000000000000000ull) ? ~v : (v | 0x8000000000000000ull);
    std::string s(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8)
        s[i] = char(v & 0xFF);
    return s;
}
// Inverse of decodeShort. The one value that encodes to two zero bytes, and so reads back as
// blank, is -32768.
std::string encodeShort(int16_t v)
{
    uint16_t u = uint16_t(v) ^ 0x8000;
    return std::string{char(u >> 8), char(u & 0xFF)};
}
std::string encodeLong(int32_t v)
{
    uint32_t u = uint32_t(v) ^ 0x80000000u;
    return std::string{char(u >> 24), char((u >> 16) & 0xFF), char((u >> 8) & 0xFF), char(u & 0xFF)};
}

// Civil-date arithmetic on the proleptic Gregorian calendar.
int32_t daysFromDate(CivilDate d)
{
    int y = d.year;
    unsigned m = unsigned(d.month);
    // The year is counted from March, so that a leap day falls at its very end: January 2024
    // belongs to year 2023 here.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Day of the March-based year: 1 March gives 0 and 1 January gives 306. Month and day are
    // taken as valid.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + unsigned(d.day) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t fromEpoch = int64_t(era) * 146097 + int64_t(doe) - 719468;  // 1970-01-01 = 0
    return int32_t(fromEpoch + 719163);  // 0001-01-01 is day 1
}

CivilDate dateFromDays(int32_t days)
{
    // Moves day 0 to 1 March of year 0. For day 1, z is 306, so the era and year are 0, mp is 10
    // and the result is 1 January of year 1.
    int64_t z = int64_t(days) - 719163 + 719468;
    // Division truncates towards zero, so negative values are shifted first to round down to the
    // era that contains them.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {int(y + (m <= 2)), int(m), int(d)};
}

Collation::Collation(std::string sortOrder) : sortOrder_(std::move(sortOrder))
{
    // Names are matched exactly. Any other order leaves both flags false, and alphaKey then
    // refuses every value.
    byteOrder_ = sortOrder_ == "ascii";
    static const char* intl[] = {"DBWINUS0", "DBWINWE0", "ANSII850", "ANSIINTL", "intl", "INTL"};
    for (const char* s : intl)
        knownIntl_ = knownIntl_ || sortOrder_ == s;
}

std::optional<std::string> Collation::alphaKey(std::string_view bytes) const
{
    if (byteOrder_)
        return std::string(bytes);
    if (!knownIntl_)
        return std::nullopt;
    // The international orders compare letters without case; for letters,
    // digits, space and the few marks below that order is the ASCII order
    // of the upper-case text (seen in the BDE-written samples). Anything
    // else is not reproduced.
    std::string key(bytes);
    for (char& c : key) {
        unsigned char u = uint8_t(c);
        // Zero padding stays as it is, so a shorter text sorts before a longer one that begins
        // with it.
        if (u == 0)
            continue;
        if (u >= 'a' && u <= 'z')
            c = char(u - 'a' + 'A');
        else if (!((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == ' ' || u == '-'
                   || u == '.' || u == ','))
            return std::nullopt;
    }
    return key;
}

// Key fields are the leading fields of the record, so this sum is also the length of the record's
// key prefix. Files other than keyed tables give 0.
size_t primaryKeyLength(const Header& t)
{
    size_t n = 0;
    for (unsigned i = 0; i < t.keyFields && i < t.fields.size(); ++i)
        n += t.fields[i].length;
    return t.fileType == KeyedDb ? n : 0;
}

// Rows must arrive in primary key order, and index.fields must hold valid table positions with one
// `descending` flag each. On refusal `why` receives the reason and no partial result is returned.
std::optional<std::vector<IndexEntry>> buildEntries(const Header& table, const IndexFiles& index,
                                                    const std::vector<StoredRecord>& rows,
                                                    std::string& why)
{
    if (table.fileType != KeyedDb) {
        why = "the table has no primary key";
        return std::nullopt;
    }
    const Collation coll(index.x.sortOrder);
    const size_t pk = primaryKeyLength(table);
    size_t width = 0;  // every sort key has the length of the index fields
    for (int p : index.fields) {
        const Field& f = table.fields[p];
        if (!orderableKeyType(f.type)) {
            why = "the index \"" + index.name + "\" has a key field of type " + typeName(f.type);
            return std::nullopt;
        }
        width += f.length;
    }
    const size_t n = rows.size();
    // One buffer with a fixed stride holds all sort keys: at a width of 16, row 3 starts at byte
    // 48, and two rows compare with a single memcmp.
    std::string keys(n * width, '\0');  // sort keys, one after another
    for (size_t r = 0; r < n; ++r) {
        char* out = keys.data() + r * width;
        for (size_t k = 0; k < index.fields.size(); ++k) {
            const Field& f = table.fields[index.fields[k]];
            std::string_view v(rows[r].bytes.data() + f.offset, f.length);
            if (f.type == Alpha) {
                auto a = coll.alphaKey(v);
                if (!a) {
                    why = "the index \"" + index.name + "\" sorts Alpha keys in the order \""
                          + coll.sortOrder() + "\", which Korvel does not reproduce for the value of field \""
                          + f.rawName + "\"";
                    return std::nullopt;
                }
                std::memcpy(out, a->data(), f.length);
            } else {
                // The other orderable types are stored big-endian with the sign adjusted, so their
                // raw bytes already sort correctly.
                std::memcpy(out, v.data(), f.length);
            }
            // Inverting the bytes reverses their order: 01 and 02 become FE and FD.
            if (index.descending[k])
                for (size_t i = 0; i < f.length; ++i)
                    out[i] = char(~uint8_t(out[i]));
            out += f.length;
        }
    }
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = uint32_t(i);
    // Rows come in primary-key order, so a stable sort breaks ties by it.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return std::memcmp(keys.data() + a * width, keys.data() + b * width, width) < 0;
    });
    std::vector<IndexEntry> entries(n);
    for (size_t i = 0; i < n; ++i) {
        const StoredRecord& r = rows[order[i]];
        IndexEntry& e = entries[i];
        e.key.reserve(width + pk);
        for (int p : index.fields)
            e.key.append(r.bytes.data() + table.fields[p].offset, table.fields[p].length);
        // The entry keeps the stored bytes, not the case-folded sort key, and the first pk bytes
        // of the record are its primary key.
        e.key.append(r.bytes.data(), pk);
        e.block = r.block;
        // Looking at neighbours is enough, because rows with equal sort keys stand together after
        // sorting. "abc" next to "ABC" has equal sort keys but different stored bytes, so the
        // index is refused.
        if (i > 0 && std::memcmp(keys.data() + order[i] * width, keys.data() + order[i - 1] * width, width) == 0
            && e.key.compare(0, width, entries[i - 1].key, 0, width) != 0) {
            why = "the index \"" + index.name
                  + "\" holds keys that differ only in letter case, whose order Korvel does not reproduce";
            return std::nullopt;
        }
    }
    return entries;
}

namespace {

// Header bytes that follow the content: counts, blocks, levels.
void setCounts(std::vector<uint8_t>& h, uint32_t records, uint16_t blocks)
{
    putLe32(h, 0x06, records);
    putLe16(h, 0x0A, blocks);
    putLe16(h, 0x0C, blocks);
    // The writers place blocks one after another, so the first is 1 and the last equals the count;
    // both are 0 in an empty file.
    putLe16(h, 0x0E, blocks ? 1 : 0);
    putLe16(h, 0x10, blocks);
    putLe16(h, 0x3A, blocks);
    putLe16(h, 0x4D, 0);
}

// Stores the count in the form dataChain reads: four records of 100 bytes give 300, and no records
// give a negative number.
void putBlockHead(std::vector<uint8_t>& f, size_t at, uint16_t next, uint16_t prev, int records,
                  size_t recordSize)
{
    putLe16(f, at, next);
    putLe16(f, at + 2, prev);
    putLe16(f, at + 4, uint16_t(int16_t((records - 1) * int(recordSize))));
}

} // namespace

std::vector<uint8_t> writeIndexX(const Header& t, const std::vector<IndexEntry>& entries)
{
    const size_t rs = t.recordSize;
    const size_t perBlock = (t.blockSize - 6) / rs;
    // Rounds up: 250 entries at 100 per block need 3 blocks, the last one half full. Without
    // entries the file is a header alone.
    const size_t blocks = entries.empty() ? 0 : (entries.size() + perBlock - 1) / perBlock;
    // Block numbers and links are two bytes wide.
    if (blocks > 0xFFFF)
        throw FormatError("index too large for one file");
    std::vector<uint8_t> f(t.bytes);
    f.resize(t.headerSize + blocks * t.blockSize, 0);
    setCounts(f, uint32_t(entries.size()), uint16_t(blocks));
    for (size_t b = 0; b < blocks; ++b) {
        const size_t first = b * perBlock;
        const size_t n = std::min(perBlock, entries.size() - first);
        const size_t at = t.headerSize + b * t.blockSize;
        // `b` counts from 0 and block numbers from 1, so this is block b + 1, its successor b + 2
        // and its predecessor b, which is 0 for the first.
        putBlockHead(f, at, b + 1 < blocks ? uint16_t(b + 2) : 0, uint16_t(b), int(n), rs);
        for (size_t i = 0; i < n; ++i) {
            const auto& e = entries[first + i];
            // The two extra bytes are the block number. A longer key would run into the next
            // record, so the sizes must match exactly.
            if (e.key.size() + 2 != rs)
                throw FormatError("index record of " + std::to_string(e.key.size() + 2)
                                  + " bytes in a file of " + std::to_string(rs));
            uint8_t* p = f.data() + at + 6 + i * rs;
            std::memcpy(p, e.key.data(), e.key.size());
            std::string blk = encodeShort(int16_t(e.block));
            std::memcpy(p + e.key.size(), blk.data(), 2);
        }
    }
    return f;
}

// Builds the tree from the bottom up over a table or an X file: one entry per data block, then one
// per tree block, until a single block covers all. With 100 entries per block, 250 data blocks
// give three tree blocks and then the root as block 4, at two levels.
std::vector<uint8_t> writeTree(const Header& y, const Header& data, std::span<const uint8_t> dataBytes,
                               size_t keyLength)
{
    struct Entry { std::string key; uint16_t child; uint32_t count; };
    std::vector<Entry> level;
    for (const auto& blk : dataChain(data, dataBytes, "data file")) {
        // An empty block has no first key that an entry could carry.
        if (blk.records == 0)
            continue;
        Entry e;
        e.key.assign(reinterpret_cast<const char*>(dataBytes.data()) + blk.offset + 6, keyLength);
        e.child = blk.number;
        e.count = uint32_t(blk.records);
        level.push_back(std::move(e));
    }
    const size_t rs = y.recordSize;
    if (keyLength + 6 != rs)
        throw FormatError("tree entry of " + std::to_string(keyLength + 6) + " bytes in a file of "
                          + std::to_string(rs));
    const size_t perBlock = (y.blockSize - 6) / rs;
    std::vector<std::vector<Entry>> blocks;  // in file order
    uint32_t totalEntries = 0;
    int levels = 0;
    uint16_t root = 0;
    while (!level.empty()) {
        ++levels;
        std::vector<Entry> up;
        for (size_t first = 0; first < level.size(); first += perBlock) {
            const size_t n = std::min(perBlock, level.size() - first);
            std::vector<Entry> blk(level.begin() + first, level.begin() + first + n);
            // The number is the place this block is about to take in the file, so it must be
            // computed before the push below.
            Entry e{blk.front().key, uint16_t(blocks.size() + 1), 0};
            for (const auto& c : blk)
                e.count += c.count;
            // Counts entries on all levels, 253 for 250 data blocks under three blocks and a root.
            // checkTree adds them up the same way.
            totalEntries += uint32_t(n);
            blocks.push_back(std::move(blk));
            up.push_back(std::move(e));
        }
        // One entry for the next level means that the block just added covers everything. Over an
        // empty file the loop never runs, and root and levels stay 0.
        if (up.size() == 1) {
            root = uint16_t(blocks.size());
            break;
        }
        level = std::move(up);
    }
    if (blocks.size() > 0xFFFF)
        throw FormatError("index tree too large for one file");
    std::vector<uint8_t> f(y.bytes);
    f.resize(y.headerSize + blocks.size() * y.blockSize, 0);
    setCounts(f, totalEntries, uint16_t(blocks.size()));
    putLe16(f, 0x1E, root);
    f[0x20] = uint8_t(levels);
    for (size_t b = 0; b < blocks.size(); ++b) {
        const size_t at = y.headerSize + b * y.blockSize;
        // Tree blocks are reached through their parents, so their chain links stay 0.
        putBlockHead(f, at, 0, 0, int(blocks[b].size()), rs);
        for (size_t i = 0; i < blocks[b].size(); ++i) {
            const auto& e = blocks[b][i];
            uint8_t* p = f.data() + at + 6 + i * rs;
            std::memcpy(p, e.key.data(), keyLength);
            std::string s = encodeShort(int16_t(e.child)) + encodeShort(int16_t(uint16_t(std::min<uint32_t>(e.count, 0xFFFF))))
                            + encodeShort(0);
            std::memcpy(p + keyLength, s.data(), 6);
        }
    }
    return f;
}

} // namespace korvel::paradox
