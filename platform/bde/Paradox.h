#pragma once
// Paradox file layout: headers of tables and index files, record codecs, the
// index files rebuilt from a table's rows. Internal to platform/bde.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::paradox {

// A file whose bytes are not a Paradox file we can read; what() names the file.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum FieldType : uint8_t {
    Alpha = 0x01, Date = 0x02, Short = 0x03, Long = 0x04, Currency = 0x05, Number = 0x06,
    Logical = 0x09, Memo = 0x0C, Blob = 0x0D, FmtMemo = 0x0E, Ole = 0x0F, Graphic = 0x10,
    Time = 0x14, Timestamp = 0x15, AutoInc = 0x16, Bcd = 0x17, Bytes = 0x18,
};

enum FileType : uint8_t {
    KeyedDb = 0, PrimaryIndex = 1, UnkeyedDb = 2, SingleIndexX = 3, SingleIndexY = 4,
    SingleIndexXMaintained = 5, CompositeIndexX = 6, CompositeIndexY = 7,
    CompositeIndexXMaintained = 8,
};

struct Field {
    uint8_t type = 0;
    uint8_t size = 0;       // as in the descriptor (decimals for BCD)
    size_t length = 0;      // bytes in the record
    size_t offset = 0;      // within the record
    std::string rawName;    // in the file's code page
};

struct Header {
    std::vector<uint8_t> bytes;  // the whole header as stored
    uint16_t recordSize = 0;
    uint16_t headerSize = 0;
    uint8_t fileType = 0;
    size_t blockSize = 0;
    uint32_t numRecords = 0;
    uint16_t usedBlocks = 0;
    uint16_t fileBlocks = 0;
    uint16_t firstBlock = 0;
    uint16_t lastBlock = 0;
    uint16_t rootBlock = 0;   // trees (.PX, .Y..)
    uint8_t levels = 0;       // trees
    uint16_t numFields = 0;
    uint16_t keyFields = 0;
    uint8_t fileVersion = 0;
    uint16_t codePage = 0;    // 0 when the header has none
    std::vector<Field> fields;
    std::vector<uint16_t> fieldNumbers;  // tables and X files
    std::string sortOrder;               // tables and X files
    std::string indexName;               // composite X files

    bool isTable() const { return fileType == KeyedDb || fileType == UnkeyedDb; }
    bool isTree() const
    {
        return fileType == PrimaryIndex || fileType == SingleIndexY || fileType == CompositeIndexY;
    }
};

size_t physicalLength(uint8_t type, uint8_t size);
// Types whose stored bytes an index can order.
bool orderableKeyType(uint8_t type);
const char* typeName(uint8_t type);

// Parses and checks a header; `name` is used in errors.
Header parseHeader(std::span<const uint8_t> file, const std::string& name);

struct BlockRef {
    uint16_t number = 0;
    uint16_t next = 0;
    uint16_t prev = 0;
    int records = 0;
    size_t offset = 0;  // of the block in the file
};

// The data blocks in chain order, checked for bounds and loops.
std::vector<BlockRef> dataChain(const Header& h, std::span<const uint8_t> file, const std::string& name);

// One record with the block that holds it.
struct StoredRecord {
    std::string bytes;
    uint16_t block = 0;
    uint16_t slot = 0;
};
std::vector<StoredRecord> readRecords(const Header& h, std::span<const uint8_t> file,
                                      const std::string& name);

// Field codecs. Values are big-endian with the sign bit flipped; all zero is blank.
bool isBlank(std::string_view bytes);
std::optional<double> decodeNumber(uint8_t type, std::string_view bytes, uint8_t bcdDecimals);
std::string encodeDouble(double v);
std::string encodeShort(int16_t v);
std::string encodeLong(int32_t v);
int16_t decodeShort(std::string_view bytes);
int32_t decodeLong(std::string_view bytes);

// Days from 1 Jan 0001 (day 1) to a civil date and back.
struct CivilDate { int year, month, day; };
CivilDate dateFromDays(int32_t days);
int32_t daysFromDate(CivilDate d);

// The order in which an index sorts Alpha keys. Keys outside what we can
// reproduce make an index impossible to rewrite.
class Collation {
public:
    explicit Collation(std::string sortOrder);
    const std::string& sortOrder() const { return sortOrder_; }
    bool byteOrder() const { return byteOrder_; }
    // The bytes that compare as the collation does; nullopt when unknown.
    std::optional<std::string> alphaKey(std::string_view bytes) const;

private:
    std::string sortOrder_;
    bool byteOrder_ = false;
    bool knownIntl_ = false;
};

// Little-endian header access.
uint16_t le16(std::span<const uint8_t> b, size_t at);
uint32_t le32(std::span<const uint8_t> b, size_t at);
void putLe16(std::vector<uint8_t>& b, size_t at, uint16_t v);
void putLe32(std::vector<uint8_t>& b, size_t at, uint32_t v);

// One index file pair of a table.
struct IndexFiles {
    std::string name;            // the index's name ("Koord", or the field name)
    bool composite = false;
    bool maintained = false;
    std::vector<int> fields;     // 0-based table positions
    std::vector<bool> descending;
    std::string xPath, yPath;    // yPath may be empty when missing
    Header x;                    // the X file's header
    bool caseInsensitive() const { return (x.bytes.size() > 0x55) && (x.bytes[0x55] & 0x01); }
};

// The key bytes of a row in an index: index fields, then the primary key
// (keyed) fields, and the block that holds the row.
struct IndexEntry {
    std::string key;  // stored key bytes (all but the block number)
    uint16_t block = 0;
};

// Builds the entries of `index` over rows in physical (primary key) order.
// Returns nullopt with `why` set when the order cannot be reproduced.
std::optional<std::vector<IndexEntry>> buildEntries(const Header& table, const IndexFiles& index,
                                                    const std::vector<StoredRecord>& rows,
                                                    std::string& why);

// Writes an X file and its tree from entries, keeping every other header
// byte of the given headers.
std::vector<uint8_t> writeIndexX(const Header& xTemplate, const std::vector<IndexEntry>& entries);
std::vector<uint8_t> writeTree(const Header& yTemplate, const Header& dataFile,
                               std::span<const uint8_t> dataBytes, size_t keyLength);

// The primary-key length in bytes of a keyed table's records.
size_t primaryKeyLength(const Header& table);

} // namespace korvel::paradox
