// Tables Korvel creates: the same header form as the BDE's, readable by an
// independent reader, valid for the verifier.

#include "BdeTestSupport.h"
#include "ParadoxTools.h"
#include "Table.h"

extern "C" {
#include <paradox.h>
}

#include <cstdio>
#include <functional>

namespace korvel {
namespace {

using test::TempDir;
using test::samplesDir;

// Plain char may be signed, so the cast makes a byte such as 0xFF compare as 255 and not as -1.
// The index isn't checked: it must be below the size of the file read.
uint8_t byteAt(const std::vector<char>& b, size_t at) { return uint8_t(b[at]); }

// Header bytes that carry the form of a level 7 keyed table family with a
// maintained composite index, compared with the BDE-written AREACODES.
TEST(CreatedTable, HeadersHaveTheFormOfTheBdes)
{
    TempDir dir;
    CreateCoordinateTable(dir.file("coords.db"), {{"A", "1", "", 1, 2}, {"B", "2", "", 3, 4}});
    struct FilePair {
        const char* ours;
        const char* bde;
        // Only these offsets are compared. A difference at another offset goes unnoticed unless
        // the link checks or the verifier below catch it.
        std::vector<size_t> offsets;
    };
    const std::vector<FilePair> pairs = {
        {"coords.db", "AREACODES.DB", {0x02, 0x03, 0x04, 0x0E, 0x23, 0x26, 0x27, 0x28, 0x2A, 0x38, 0x39, 0x3E, 0x3F,
                                       0x56, 0x58, 0x59, 0x5A, 0x5B, 0x6C, 0x6D}},
        {"coords.PX", "AREACODES.PX", {0x02, 0x03, 0x04, 0x0E, 0x20, 0x21, 0x23, 0x26, 0x28, 0x39, 0x3E, 0x56}},
        {"coords.XG0", "AREACODES.XG0", {0x02, 0x03, 0x04, 0x0E, 0x20, 0x26, 0x28, 0x2A, 0x2C, 0x38, 0x39, 0x3E,
                                         0x3F, 0x56, 0x58, 0x59, 0x5A, 0x5B, 0x6C, 0x6D}},
        {"coords.YG0", "AREACODES.YG0", {0x02, 0x03, 0x04, 0x0E, 0x1E, 0x20, 0x23, 0x26, 0x28, 0x39, 0x3E, 0x56}},
    };
    for (const auto& p : pairs) {
        auto ours = test::readBytes(dir.path() / p.ours);
        auto bde = test::readBytes(samplesDir() / p.bde);
        for (size_t at : p.offsets)
            EXPECT_EQ(byteAt(ours, at), byteAt(bde, at)) << p.ours << " byte " << std::hex << at;
    }
    // The links between the family's headers.
    auto db = test::readBytes(dir.path() / "coords.db");
    auto px = test::readBytes(dir.path() / "coords.PX");
    auto xg = test::readBytes(dir.path() / "coords.XG0");
    // These bytes are compared within the new family and not with the sample, because they must
    // agree between its own files: 0x2E in the table and the X index, and 0x2F of that index with
    // 0x2C of the primary index.
    EXPECT_EQ(byteAt(xg, 0x2E), byteAt(db, 0x2E));
    EXPECT_EQ(byteAt(xg, 0x2F), byteAt(px, 0x2C));
    // Counted from 1: the columns are Id, Value, Free, X, Y, so X is number 4.
    EXPECT_EQ(byteAt(xg, 0x15), 4) << "position of the first index field";
    EXPECT_EQ(VerifyTable(dir.file("coords.db")), std::vector<std::string>{});

    Table t;
    t.SetTableName(dir.file("coords.db"));
    t.Open();
    // Has to stop the test on a mismatch, since the next line reads element 0.
    ASSERT_EQ(t.IndexDefs().size(), 1u);
    const IndexDef koord = t.IndexDefs()[0];
    EXPECT_EQ(koord.name, "Koord");
    EXPECT_EQ(koord.fields, (std::vector<std::string>{"X", "Y"}));
    EXPECT_TRUE(koord.maintained);
    EXPECT_TRUE(koord.composite);
}

// pxlib, which knows nothing of our writer, reads what we wrote.
TEST(CreatedTable, PxlibReadsTheTableAndItsIndex)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> create;
        int fields;
        std::vector<std::string> names;
    };
    std::vector<CoordinateRow> coords;
    // The identifiers run from ID1000 to ID1499, all of one length, so their text order is also
    // their numeric order. Multiples of 1.5 and 0.25 are exact in binary, which allows the plain
    // equality check on X below.
    for (int i = 0; i < 500; ++i)
        coords.push_back({"ID" + std::to_string(1000 + i), std::to_string(i), "", i * 1.5, -i * 0.25});
    const std::vector<Case> cases = {
        {"coords.db", [&](const std::string& p) { CreateCoordinateTable(p, coords); }, 5,
         {"Id", "Value", "Free", "X", "Y"}},
        {"printnedvij.db",
         [](const std::string& p) { CreateStatementTable(p, {{"1", "28", "Иванов", "28"}, {"2", "29", "Ли", "29"}}); }, 4,
         {"id", "nomer", "name", "number"}},
    };
    // Shared by all cases, because the index file of coords.db is opened again after the loop.
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        c.create(path);
        pxdoc_t* px = PX_new();
        FILE* fp = std::fopen(path.c_str(), "rb");
        ASSERT_EQ(PX_open_fp(px, fp), 0);
        ASSERT_EQ(PX_get_num_fields(px), c.fields);
        pxfield_t* f = PX_get_fields(px);
        for (int i = 0; i < c.fields; ++i)
            EXPECT_STREQ(f[i].px_fname, c.names[size_t(i)].c_str());
        Table t;
        t.SetTableName(path);
        t.Open();
        EXPECT_EQ(PX_get_num_records(px), t.RecordCount());
        std::vector<char> rec(size_t(px->px_head->px_recordsize));
        // Counts from 0 in step with the Table cursor. The comparison works only while both
        // readers deliver the records in the same order.
        int r = 0;
        for (t.First(); !t.Eof(); t.Next(), ++r) {
            ASSERT_NE(PX_get_record(px, r, rec.data()), nullptr);
            char* value = nullptr;
            // pxlib allocates the string it returns here, so it's released with the document's own
            // free function after the comparison.
            ASSERT_GT(PX_get_data_alpha(px, rec.data(), f[0].px_flen, &value), 0);
            EXPECT_EQ(t.Fields(0).AsString(), value);
            px->free(px, value);
            // Five fields single out the coordinate table; the statement table has four and no X
            // column.
            if (c.fields == 5) {
                double x = 0;
                // X starts at byte 96 of the record, after Id (16), Value (40) and Free (40), and
                // takes 8 bytes. A change to those column widths has to be repeated here.
                ASSERT_GT(PX_get_data_double(px, rec.data() + 16 + 40 + 40, 8, &x), 0);
                EXPECT_EQ(t.Fields(3).AsFloat(), x);
            }
        }
        // The document goes first and the stream it reads from last, as the test opened that
        // stream itself.
        PX_close(px);
        PX_delete(px);
        std::fclose(fp);
    }
    // The index file is itself a table pxlib can read, one record per row.
    pxdoc_t* px = PX_new();
    FILE* fp = std::fopen(dir.file("coords.XG0").c_str(), "rb");
    ASSERT_EQ(PX_open_fp(px, fp), 0);
    EXPECT_EQ(PX_get_num_records(px), 500);
    EXPECT_STREQ(PX_get_fields(px)[3].px_fname, "Blk Num");
    PX_close(px);
    PX_delete(px);
    std::fclose(fp);
}

TEST(CreatedTable, ABigTableBuildsMultiLevelTreesThatVerify)
{
    TempDir dir;
    std::vector<CoordinateRow> rows;
    // The identifiers are distinct and ascending: the largest product, 29999 * 7919 = 237562081,
    // fits an int, and twelve digits with the terminator fit the buffer. X takes each value from 0
    // to 999 thirty times (i = 0 and i = 1000 both give 0), so the index has many equal X values
    // that only Y tells apart, in an order unlike that of the rows.
    for (int i = 0; i < 30000; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "%012X", i * 7919);
        rows.push_back({id, std::to_string(i), "", double((i * 37) % 1000), double(i)});
    }
    CreateCoordinateTable(dir.file("big.db"), rows);
    EXPECT_EQ(VerifyTable(dir.file("big.db")), std::vector<std::string>{});
    auto y = test::readBytes(dir.path() / "big.YG0");
    auto pxTree = test::readBytes(dir.path() / "big.PX");
    // Guards the purpose of the test: with too few rows both trees would have a single level and
    // the verifier would never see a deeper one.
    EXPECT_GE(byteAt(y, 0x20), 2) << "levels of the index tree";
    EXPECT_GE(byteAt(pxTree, 0x20), 2) << "levels of the primary tree";
}

TEST(CreatedTable, BadRowsAreRefusedNamingTheRow)
{
    TempDir dir;
    struct Case {
        std::vector<CoordinateRow> rows;
        std::string error;
    };
    // Row numbers in the messages count from 1. The 41 character value is one over the column's
    // limit of 40.
    const std::vector<Case> cases = {
        {{{"A", "1", "", 1, 2}, {"A", "2", "", 3, 4}}, "Duplicate identifier 'A'"},
        {{{"A", "1", "", 1, 2}, {"", "2", "", 3, 4}}, "Empty identifier (row 2)"},
        {{{"A", std::string(41, 'v'), "", 1, 2}}, "'" + std::string(41, 'v') + "' is longer than 40 characters (row 1, Value)"},
        {{{"A", "中", "", 1, 2}}, "'中' has characters outside code page 1251 (row 1, Value)"},
    };
    for (const auto& c : cases) {
        // Stays empty if the creation succeeds, so a bad row that is accepted fails the comparison
        // below.
        std::string error;
        try {
            CreateCoordinateTable(dir.file("bad.db"), c.rows);
        } catch (const DatabaseError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
    }
}

} // namespace
} // namespace korvel
