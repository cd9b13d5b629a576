// The BDE-written sample tables: reading, index definitions, index files
// rebuilt from the rows, and the verifier.

#include "BdeTestSupport.h"
#include "ParadoxTools.h"
#include "Table.h"

extern "C" {
#include <paradox.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace korvel {
namespace {

using test::TempDir;
using test::samplesDir;

// One expected value. Both row and field count from 0, and row is the position in the walk over
// the table rather than a key, so {2, 0, "3"} means field 0 of the third row visited.
struct Cell {
    int row;
    int field;
    const char* text;
};

// One sample table with what a plain read of it must give. An empty cells list still leaves the
// field and row counts checked, as for indexed.db with its 0 rows.
struct SampleCase {
    const char* file;
    int fields;
    int rows;
    std::vector<std::string> fieldTypes;  // empty: not checked
    std::vector<Cell> cells;              // rows in the table's stored order
};

// GoogleTest prints a parameter through this operator. Without it a failing case would be shown as
// a dump of the struct's bytes instead of the file name.
std::ostream& operator<<(std::ostream& o, const SampleCase& c) { return o << c.file; }

class SampleTable : public ::testing::TestWithParam<SampleCase> {};

// No index is named here, so the walk follows the stored order that the cell rows refer to. The
// parameterized suite is registered under its prefix as Samples/SampleTable, which lets the plain
// TEST cases below reuse the name SampleTable.
TEST_P(SampleTable, ReadsFieldsRowsAndValues)
{
    const SampleCase& c = GetParam();
    Table t;
    t.SetDatabaseName(samplesDir().string());
    t.SetTableName(c.file);
    t.Open();
    EXPECT_EQ(t.FieldCount(), c.fields);
    EXPECT_EQ(t.RecordCount(), c.rows);
    if (!c.fieldTypes.empty()) {
        auto defs = t.FieldDefs();
        // Stops the test on a different number of fields, because the loop below indexes
        // fieldTypes by the positions of defs.
        ASSERT_EQ(defs.size(), c.fieldTypes.size());
        for (size_t i = 0; i < defs.size(); ++i)
            EXPECT_EQ(defs[i].type, c.fieldTypes[i]) << "field " << i << " " << defs[i].name;
    }
    // visited is both the count of rows seen and the position that cell.row is compared with, so
    // it must be raised only after the cells of the current row are checked.
    int visited = 0;
    for (t.First(); !t.Eof(); t.Next()) {
        for (const auto& cell : c.cells)
            if (cell.row == visited) {
                EXPECT_EQ(t.Fields(cell.field).AsString(), cell.text) << "row " << cell.row << " field " << cell.field;
            }
        ++visited;
    }
    // Catches a walk that ends early. A cell whose row is not reached is skipped without a
    // failure: if a three-row table stopped after two rows, the cells of row 2 would go unchecked
    // and only this count would tell.
    EXPECT_EQ(visited, c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, SampleTable,
    ::testing::Values(
        SampleCase{"AREACODES.DB", 3, 370, {"Alpha", "Alpha", "Alpha"},
                   {{0, 0, "201"}, {0, 1, "NJ"}, {0, 2, "Hackensack, Jersey City (201/551 overlay)"},
                    {1, 2, "Washington D.C."}}},
        SampleCase{"CUSTOMER.DB", 10, 20,
                   {"Autoincrement", "Alpha", "Alpha", "Alpha", "Alpha", "Alpha", "Alpha", "Alpha", "Memo", "Date"},
                   {{0, 0, "1"}, {0, 5, "Santa Cruz"}, {0, 8, "Small comment (less 100 symbols)"},
                    {0, 9, "02.02.1996"}, {1, 5, "Los Gatos"}, {1, 9, "16.02.1996"}}},
        SampleCase{"fk4.db", 4, 2, {"Long Integer", "Long Integer", "Alpha", "Long Integer"},
                   {{0, 0, "1"}, {0, 1, ""}, {0, 2, "1"}, {1, 0, "2"}, {1, 2, "2"}}},
        SampleCase{"C.DB", 3, 3, {"Long Integer", "Long Integer", "Long Integer"},
                   {{0, 2, "4"}, {2, 0, "3"}, {2, 2, "6"}}},
        SampleCase{"indexed.db", 1, 0, {"Long Integer"}, {}},
        SampleCase{"case.db", 1, 1, {"Alpha"}, {{0, 0, "case"}}},
        SampleCase{"of_cp866.db", 19, 2197, {},
                   {{0, 0, "001370009"}, {0, 3, "АП-Т УЗТ-ПЕРЕНОСНОЙ"}, {0, 4, "01.01.1972"}, {0, 5, "20"},
                    {0, 7, "Получено 29.09.2000 от 170 МОЛ"}, {0, 15, "для физиотерапии"},
                    {1, 3, "ОТСАСЫВАТЕЛЬ ХИР-ИЙ ОХ-10"}, {1, 4, "01.06.2001"}, {2, 5, "0.8"}}},
        SampleCase{"TypSammlung.DB", 14, 5,
                   {"Alpha", "Number", "Money", "Short", "Long Integer", "BCD", "Date", "Time", "Timestamp", "Memo",
                    "Logical", "Autoincrement", "Binary", "Bytes"},
                   {{0, 0, "AAA Irgendein Text"}, {0, 1, "40"}, {0, 5, "40"}, {0, 6, "01.01.1970"},
                    {0, 8, "01.01.1970 11:00:00"}, {1, 10, "False"}, {2, 0, "Fünfter Datensatz"}, {2, 1, "1.34"},
                    {2, 5, "13.123457"}, {2, 7, "01:10:12"},
                    {2, 9, "Dies ist eine Memo im 'Fünften Datensat'"}}}));

TEST(SampleTable, CyrillicFieldNamesDecodeFromTheCodePage)
{
    Table t;
    t.SetTableName((samplesDir() / "of_cp866.db").string());
    t.Open();
    auto defs = t.FieldDefs();
    // Has to be an ASSERT, since the lines below index defs up to 5.
    ASSERT_EQ(defs.size(), 19u);
    EXPECT_EQ(defs[0].name, "Инвентарный номер");
    EXPECT_EQ(defs[3].name, "Наименование");
    EXPECT_EQ(defs[4].type, "Date");
    EXPECT_EQ(defs[5].type, "Number");
}

// Every numeric field of every row against pxlib's own reading of the file.
TEST(SampleTable, NumbersAndDatesAgreeWithPxlib)
{
    // Two samples are left out because they have nothing to compare: indexed.db has no rows and
    // the one field of case.db is Alpha, which the switch below does not look at.
    for (const char* name : {"AREACODES.DB", "CUSTOMER.DB", "fk4.db", "C.DB", "of_cp866.db", "TypSammlung.DB"}) {
        SCOPED_TRACE(name);
        const std::string path = (samplesDir() / name).string();
        pxdoc_t* px = PX_new();
        // The test opens the stream itself and hands it to pxlib, so it also closes it, after
        // pxlib has finished with the document.
        FILE* fp = std::fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(PX_open_fp(px, fp), 0);
        const int n = PX_get_num_records(px);
        const int nf = PX_get_num_fields(px);
        pxfield_t* fields = PX_get_fields(px);
        // Room for one whole raw record. PX_get_record fills it anew for each row, and the field
        // pointers below point into it.
        std::vector<char> rec(size_t(px->px_head->px_recordsize));

        Table t;
        t.SetTableName(path);
        t.Open();
        ASSERT_EQ(t.RecordCount(), n);
        int r = 0;
        // r moves in step with the cursor. With no index active both readers go through the table
        // in stored order, so pxlib's record r is the row the cursor stands on.
        for (t.First(); !t.Eof(); t.Next(), ++r) {
            ASSERT_NE(PX_get_record(px, r, rec.data()), nullptr);
            // A raw record is its fields laid end to end, so a field starts at the sum of the
            // lengths before it. In C.DB, with three 4-byte fields, the offsets are 0, 4 and 8.
            int off = 0;
            for (int i = 0; i < nf; ++i) {
                const pxfield_t& f = fields[i];
                char* p = rec.data() + off;
                // Must come before the switch and apply to the types it ignores as well, otherwise
                // the fields after a text or memo would be read from the wrong place.
                off += f.px_flen;
                // Paradox stores a blank as all zero bytes. A real 0 in an integer field has its
                // sign bit flipped and is stored as 80 00 00 00, so the two cannot be confused.
                const bool blank = std::all_of(p, p + f.px_flen, [](char c) { return c == 0; });
                double d = 0;
                long l = 0;
                short s = 0;
                switch (f.px_ftype) {
                case pxfNumber:
                case pxfCurrency:
                    // A positive result means pxlib found a value; otherwise the field has to read
                    // as Null. Exact comparison is right here, since both sides decode the same 8
                    // bytes and do no arithmetic on them.
                    if (PX_get_data_double(px, p, 8, &d) > 0) {
                        EXPECT_EQ(t.Fields(i).AsFloat(), d) << "row " << r << " field " << i;
                    } else {
                        EXPECT_EQ(t.Fields(i).AsVariant().kind, FieldValue::Kind::Null);
                    }
                    break;
                case pxfLong:
                case pxfAutoInc:
                    // Blank integers are told apart by their bytes, so that an empty text is
                    // demanded for them and a stored 0 has to read as "0".
                    if (blank) {
                        EXPECT_EQ(t.Fields(i).AsString(), "") << "row " << r << " field " << i;
                    } else if (PX_get_data_long(px, p, 4, &l) > 0) {
                        EXPECT_EQ(t.Fields(i).AsString(), std::to_string(l)) << "row " << r << " field " << i;
                    }
                    break;
                case pxfShort:
                    if (blank) {
                        EXPECT_EQ(t.Fields(i).AsString(), "") << "row " << r << " field " << i;
                    } else if (PX_get_data_short(px, p, 2, &s) > 0) {
                        EXPECT_EQ(t.Fields(i).AsString(), std::to_string(s)) << "row " << r << " field " << i;
                    }
                    break;
                case pxfDate:
                    // Only days from 1 upwards are compared, so blank dates are passed over.
                    if (PX_get_data_long(px, p, 4, &l) > 0 && l > 0) {
                        int y = 0, m = 0, dd = 0;
                        // Paradox counts days with 01.01.0001 as day 1, while pxlib's function
                        // takes a Julian day number; 1721425 is the distance between them. For
                        // 01.01.1970 the stored day is 719163, and 719163 + 1721425 = 2440588, its
                        // Julian day.
                        PX_SdnToGregorian(l + 1721425, &y, &m, &dd);
                        char want[32];
                        std::snprintf(want, sizeof want, "%02d.%02d.%04d", dd, m, y);
                        EXPECT_EQ(t.Fields(i).AsString(), want) << "row " << r << " field " << i;
                    }
                    break;
                // The remaining types, such as text, memo, BCD, time and timestamp, are not
                // compared here. Samples of them are in the cell lists above.
                default:
                    break;
                }
            }
        }
        PX_close(px);
        PX_delete(px);
        std::fclose(fp);
    }
}

// One table and the full list of its secondary indexes. An empty list states that the table has
// none.
struct IndexCase {
    const char* file;
    std::vector<IndexDef> indexes;  // name, fields, descending, composite, maintained, case-insensitive, order
};

std::ostream& operator<<(std::ostream& o, const IndexCase& c) { return o << c.file; }

class SampleIndexes : public ::testing::TestWithParam<IndexCase> {};

// Definitions are compared position by position, so IndexDefs must return them in the listed order
// as well as with the listed contents.
TEST_P(SampleIndexes, DefinitionsMatchTheFiles)
{
    const IndexCase& c = GetParam();
    Table t;
    t.SetDatabaseName(samplesDir().string());
    t.SetTableName(c.file);
    t.Open();
    auto found = t.IndexDefs();
    // Guards the loop, which uses the positions of found to index the expected list.
    ASSERT_EQ(found.size(), c.indexes.size());
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(c.indexes[i].name);
        EXPECT_EQ(found[i].name, c.indexes[i].name);
        EXPECT_EQ(found[i].fields, c.indexes[i].fields);
        EXPECT_EQ(found[i].descending, c.indexes[i].descending);
        EXPECT_EQ(found[i].composite, c.indexes[i].composite);
        EXPECT_EQ(found[i].maintained, c.indexes[i].maintained);
        EXPECT_EQ(found[i].caseInsensitive, c.indexes[i].caseInsensitive);
        EXPECT_EQ(found[i].sortOrder, c.indexes[i].sortOrder);
    }
}

// Composite does not simply mean more than one field: "ste" and "Descending" cover a single field
// each and are still composite, and both are case-insensitive. The table names carry no extension,
// so these cases also rely on Table finding the .db file.
INSTANTIATE_TEST_SUITE_P(
    Samples, SampleIndexes,
    ::testing::Values(
        IndexCase{"AREACODES", {{"ste", {"State"}, {false}, true, true, true, "DBWINUS0"}}},
        IndexCase{"CUSTOMER", {{"City", {"City"}, {false}, false, true, false, "ANSII850"}}},
        IndexCase{"fk4", {{"reference", {"FK1", "FK"}, {false, false}, true, true, false, "ascii"}}},
        IndexCase{"C", {{"A", {"A"}, {false}, false, true, false, "ANSII850"},
                        {"B", {"B"}, {false}, false, true, false, "ANSII850"}}},
        IndexCase{"indexed", {{"Descending", {"Indexed"}, {true}, true, false, true, "ANSII850"}}},
        IndexCase{"case", {{"C", {"C"}, {false}, false, false, false, "ANSII850"}}},
        IndexCase{"of_cp866", {}}, IndexCase{"TypSammlung", {}}));

// The index files rebuilt from the .DB equal the BDE's, byte for byte,
// except the block hints of the X records.
class SampleRebuild : public ::testing::TestWithParam<const char*> {};

TEST_P(SampleRebuild, ReproducesTheBdeIndexFiles)
{
    // The rebuilt files go to a directory of their own, so the samples stay untouched and each
    // result can be compared with the sample file of the same name.
    TempDir out;
    auto written = RebuildIndexes((samplesDir() / GetParam()).string(), out.path().string());
    // Without this an empty result would skip the loop and the test would pass having compared
    // nothing.
    ASSERT_FALSE(written.empty());
    for (const auto& w : written) {
        const auto name = test::fs::path(w).filename();
        SCOPED_TRACE(name.string());
        auto mine = test::readBytes(w);
        auto bde = test::readBytes(samplesDir() / name);
        ASSERT_EQ(mine.size(), bde.size());
        // The letter after the dot tells the kind of file: .X02 is a secondary index, while .Y02
        // and .PX are not and have no hint bytes to excuse.
        const bool isX = std::tolower(static_cast<unsigned char>(name.extension().string()[1])) == 'x';
        // Header numbers are little-endian: a header of 2048 bytes is stored as 00 08. The casts
        // to uint8_t matter because char may be signed, and a byte of 80 or more would otherwise
        // spread its sign into the high bits.
        const size_t recordSize = size_t(uint8_t(bde[0])) | (size_t(uint8_t(bde[1])) << 8);
        const size_t headerSize = size_t(uint8_t(bde[2])) | (size_t(uint8_t(bde[3])) << 8);
        // The block size is kept in units of 1024 bytes, so a 2 there means blocks of 2048.
        const size_t blockSize = size_t(uint8_t(bde[5])) * 1024;
        ASSERT_TRUE(std::equal(mine.begin(), mine.begin() + long(headerSize), bde.begin())) << "header differs";
        for (size_t b = headerSize; b < bde.size(); b += blockSize) {
            // This signed field of the block header is the offset of the last record from the
            // start of the data, not a count of bytes in use. It is negative in a block without
            // records.
            const int16_t add = int16_t(uint8_t(bde[b + 4]) | (uint8_t(bde[b + 5]) << 8));
            // Only the 6-byte block header and the live records are compared; what lies behind
            // them is leftover content. With records of 20 bytes and three of them, add is 40 and
            // used is 6 + 40 + 20 = 66.
            const size_t used = add < 0 ? 6 : 6 + size_t(add) + recordSize;
            for (size_t i = b; i < b + used; ++i) {
                // The hint is the last two bytes of an X record: with records of 20 bytes,
                // positions 18 and 19. The test i >= b + 6 must come first, because the
                // subtraction is unsigned and would wrap around inside the block header.
                const bool hint = isX && i >= b + 6 && (i - b - 6) % recordSize >= recordSize - 2;
                if (!hint) {
                    ASSERT_EQ(mine[i], bde[i]) << "byte " << i;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleRebuild,
                         ::testing::Values("AREACODES.DB", "CUSTOMER.DB", "fk4.db", "C.DB"));

// An empty list from VerifyTable means no problem was found. The samples include a table without
// rows and tables without secondary indexes, which must pass as well.
TEST(Verifier, PassesOnEverySample)
{
    for (const char* name : {"AREACODES.DB", "CUSTOMER.DB", "fk4.db", "C.DB", "indexed.db", "case.db",
                             "of_cp866.db", "TypSammlung.DB"}) {
        auto problems = VerifyTable((samplesDir() / name).string());
        EXPECT_TRUE(problems.empty()) << name << ": " << (problems.empty() ? "" : problems.front());
    }
}

// Deliberate damage of one kind each; the verifier must name it.
struct Damage {
    const char* name;
    // The files copied together, the table with its indexes; file below is the one of them that
    // gets overwritten.
    const char* family;
    const char* file;
    // Counted from the start of the file. The bytes replace what is there, so the file keeps its
    // length and only the contents are wrong.
    size_t offset;
    std::vector<uint8_t> bytes;
    const char* expected;  // part of the first problem
};

std::ostream& operator<<(std::ostream& o, const Damage& d) { return o << d.name; }

class VerifierDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(VerifierDamage, Fails)
{
    const Damage& d = GetParam();
    TempDir dir;
    dir.copyFamily(d.family);
    auto bytes = test::readBytes(dir.path() / d.file);
    // Keeps the overwrite inside the file, so that a wrong offset fails here rather than writing
    // past the buffer.
    ASSERT_LT(d.offset + d.bytes.size(), bytes.size());
    for (size_t i = 0; i < d.bytes.size(); ++i)
        bytes[d.offset + i] = char(d.bytes[i]);
    test::writeBytes(dir.path() / d.file, bytes);
    // The damaged file may be an index, but VerifyTable takes the table. Extensions are compared
    // in lower case because the samples are written both ways, as in C.DB and fk4.db.
    std::string db;
    for (const auto& e : test::fs::directory_iterator(dir.path()))
        if (test::lowerName(e.path().extension().string()) == ".db")
            db = e.path().string();
    auto problems = VerifyTable(db);
    ASSERT_FALSE(problems.empty());
    // The expected text may stand in any of the problems, since one damaged byte can upset more
    // than one check.
    bool named = false;
    for (const auto& p : problems)
        named = named || p.find(d.expected) != std::string::npos;
    EXPECT_TRUE(named) << problems.front();
}

// The offsets add up as 0x800 for the file header, 6 for the block header, then the place in the
// record. Stored integers are big-endian with the sign bit flipped: 80 00 00 09 is 9, and 81 2C is
// 0x12C, or 300. In the last case the first key becomes 7 and so stands ahead of the smaller keys
// that follow.
INSTANTIATE_TEST_SUITE_P(
    Samples, VerifierDamage,
    ::testing::Values(
        // The first row's State "NJ" becomes "ZZ" in the table only: the index is stale.
        Damage{"StaleIndexAfterATableEdit", "AREACODES", "AREACODES.DB", 0x800 + 6 + 5, {'Z', 'Z'},
               "differs from the table's rows"},
        // C.DB row 1 field A (1) becomes 9: the single-field index on A is stale.
        Damage{"StaleNumericIndex", "C", "C.DB", 0x800 + 6 + 4, {0x80, 0, 0, 9}, "differs from the table's rows"},
        // The tree's entry claims 300 records instead of 370.
        Damage{"TreeCountOff", "AREACODES", "AREACODES.YG0", 0x800 + 6 + 8 + 2, {0x81, 0x2C}, "counts"},
        // The index header's record count disagrees with the table.
        Damage{"IndexHeaderCount", "fk4", "fk4.XG0", 0x06, {3}, "index counts"},
        // The index header no longer links to the primary index.
        Damage{"BrokenHeaderLink", "C", "C.X02", 0x2F, {0x00}, "byte 2F"},
        // Two rows of the keyed table swap their primary keys.
        Damage{"PrimaryKeyOrder", "C", "C.DB", 0x800 + 6, {0x80, 0, 0, 7}, "primary key order"}));

} // namespace
} // namespace korvel

namespace korvel {
namespace {

// Values no writer produces (found by fuzzing the reader): they read as
// blank text or as their plain number, never as a crash.
TEST(SampleTable, DamagedValuesReadWithoutFailing)
{
    TempDir dir;
    dir.copyFamily("TypSammlung");
    auto bytes = test::readBytes(dir.path() / "TypSammlung.DB");
    // The first record starts behind the 2048-byte file header and the 6-byte block header.
    const size_t row0 = 0x800 + 6;
    // The two places fit the field order Date, Time, Timestamp: 69 plus 4 bytes of date and 4 of
    // time gives 77.
    const size_t date = row0 + 69, timestamp = row0 + 77;
    // Stored doubles have the sign bit flipped when positive, so FF F8 followed by zeros decodes
    // to 7F F8 and zeros, which is a NaN.
    const uint8_t nan[] = {0xFF, 0xF8, 0, 0, 0, 0, 0, 0};
    // With the sign bit flipped back this is 0x80000001, or -2147483647. It is the lowest day that
    // can be stored, as four zero bytes mean blank.
    const uint8_t earliest[] = {0, 0, 0, 1};
    std::copy(std::begin(nan), std::end(nan), bytes.begin() + long(timestamp));
    std::copy(std::begin(earliest), std::end(earliest), bytes.begin() + long(date));
    test::writeBytes(dir.path() / "TypSammlung.DB", bytes);
    Table t;
    t.SetTableName(dir.file("TypSammlung.DB"));
    t.Open();
    // Open leaves the cursor on the first row, so the damaged fields can be read without a call of
    // First.
    EXPECT_EQ(t.Fields(8).AsString(), "");
    // AsFloat of a date counts from 30.12.1899, which is Paradox day 693594. The subtraction is
    // done in double because the result does not fit a 32-bit integer.
    EXPECT_EQ(t.Fields(6).AsFloat(), -2147483647.0 - 693594.0);
    // A neighbouring field still reads normally, so the damage stays confined to the two values.
    EXPECT_EQ(t.Fields(0).AsString(), "AAA Irgendein Text");
}

} // namespace
} // namespace korvel
