// Table: names, errors, FindKey on "Koord", Edit/Post with the index kept
// valid, and the tables it refuses to change.

#include "BdeTestSupport.h"
#include "ParadoxTools.h"
#include "Table.h"

#include <functional>

namespace korvel {
namespace {

using test::CurrentDir;
using test::EnvVar;
using test::TempDir;
using test::errorOf;
using test::samplesDir;

// Five rows in ascending Id order, so the listed order is also the primary key order. The first
// and last share their x and differ only in y, which makes the second part of the key decide; ""
// gives a blank value, and the Cyrillic one tests text beyond ASCII.
std::vector<CoordinateRow> sampleRows()
{
    return {{"000100095C18", "17", "", 6543210.5, 1234567.25},
            {"000100095C19", "бугор", "x", 10.125, -3.5},
            {"000100095C20", "", "", 0.1, 0.2},
            {"000100095C21", "42", "", -7.75, 1e-5},
            {"000100095C22", "last", "", 6543210.5, 1234567.5}};
}

// Reading fields as numbers, the name of the failing field, the component name.
TEST(Table, ClosedDatasetOperationsFailWithThePrefixedMessage)
{
    // A name other than the default shows that the prefix of the message comes from this object.
    // The table is never opened.
    Table t("Table7");
    // Each operation is wrapped whole, so for the field accessors it does not matter whether
    // Fields or the call on its result raises the error.
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"First", [&] { t.First(); }},
        {"Next", [&] { t.Next(); }},
        {"Eof", [&] { (void)t.Eof(); }},
        {"Edit", [&] { t.Edit(); }},
        {"Post", [&] { t.Post(); }},
        {"FindKey", [&] { t.FindKey(1, 2); }},
        {"AsString", [&] { (void)t.Fields(0).AsString(); }},
        {"SetAsString", [&] { t.Fields(3).SetAsString("1"); }},
    };
    for (const auto& [name, op] : ops)
        EXPECT_EQ(errorOf(op), "Table7: Cannot perform this operation on a closed dataset") << name;
}

// Checks when the names may change and that a refused change leaves the old name and the open
// table as they were.
TEST(Table, NamesTakeEffectAtTheNextOpeningAndCannotChangeWhileOpen)
{
    // The two directories hold a table of the same name with 5 rows and with 1, so RecordCount
    // tells which of them is open.
    TempDir a, b;
    CreateCoordinateTable(a.file("coords.db"), sampleRows());
    CreateCoordinateTable(b.file("coords.db"), {{"ONLY", "1", "", 1, 2}});
    Table t;
    t.SetDatabaseName(a.path().string());
    t.SetTableName("coords");
    t.Open();
    EXPECT_EQ(t.RecordCount(), 5);
    // The same value while open changes nothing and succeeds.
    EXPECT_NO_THROW(t.SetDatabaseName(a.path().string()));
    EXPECT_NO_THROW(t.SetTableName("coords"));
    // A different value is refused at once, not at the next Open. "Table1" is the name of a Table
    // constructed without one.
    EXPECT_EQ(errorOf([&] { t.SetDatabaseName(b.path().string()); }),
              "Table1: Cannot perform this operation on an open dataset");
    EXPECT_EQ(errorOf([&] { t.SetTableName("other"); }), "Table1: Cannot perform this operation on an open dataset");
    EXPECT_EQ(t.DatabaseName(), a.path().string());
    EXPECT_TRUE(t.Active());
    // If this read the table anew or failed, code that opens without first asking Active would
    // break.
    t.Open();  // opening an open table changes nothing
    EXPECT_EQ(t.RecordCount(), 5);
    t.Close();
    t.Close();  // nor does closing a closed one
    // Once closed the table takes the new directory, but setting it does not open anything; the
    // row count changes only after the Open below.
    t.SetDatabaseName(b.path().string());
    EXPECT_FALSE(t.Active());
    t.Open();
    EXPECT_EQ(t.RecordCount(), 1);
}

// Goes through spellings that differ in case from the files, and through full paths given as the
// table name.
TEST(Table, FindsItsFilesWithoutRegardToCaseAndByFullPath)
{
    TempDir dir;
    dir.copyFamily("fk4");  // fk4.db beside fk4.XG0
    struct Case {
        // "dir" is a marker that the loop replaces with the temporary directory's path; other
        // values are passed on as they are.
        const char* database;
        std::string table;
    };
    // A full path in the table name wins over the database name: the last case opens although
    // "elsewhere" is no directory of the test.
    const std::vector<Case> cases = {
        {"dir", "FK4"}, {"dir", "Fk4.DB"}, {"", dir.file("fk4.db")}, {"elsewhere", dir.file("FK4.db")}};
    for (const auto& c : cases) {
        Table t;
        t.SetDatabaseName(std::string(c.database) == "dir" ? dir.path().string() : c.database);
        t.SetTableName(c.table);
        t.Open();
        EXPECT_EQ(t.RecordCount(), 2) << c.table;
        // The index file has to be found whatever the spelling of the table name, so its
        // definition is checked along with the rows.
        ASSERT_EQ(t.IndexDefs().size(), 1u) << c.table;
        EXPECT_EQ(t.IndexDefs()[0].name, "reference");
    }
}

// Without a database name a bare table name is looked up in the working directory.
TEST(Table, EmptyDatabaseNameIsTheCurrentDirectory)
{
    TempDir dir;
    CreateCoordinateTable(dir.file("here.db"), sampleRows());
    // Declared outside the block so that the open table outlives the object that sets the working
    // directory.
    Table t;
    {
        const CurrentDir here(dir.path());
        t.SetTableName("here");
        EXPECT_NO_THROW(t.Open());
    }
    // Read after that block has ended: the working directory matters for Open, and the open table
    // must stay usable without it.
    EXPECT_EQ(t.RecordCount(), 5);
}

// Each failure must give the complete message with the path, leave the table closed and keep the
// table name that was set.
TEST(Table, OpeningErrorsNameTheFileAndLeaveTheTableClosed)
{
    TempDir dir;
    dir.copyFamily("C");
    auto bytes = test::readBytes(dir.path() / "C.DB");
    // 64 bytes are too few for a table header, so the reader has to notice the length before it
    // looks at any header value.
    bytes.resize(0x40);
    test::writeBytes(dir.path() / "broken.db", bytes);
    auto wrongRecordSize = test::readBytes(dir.path() / "C.DB");
    // Byte 0 is the low byte of the record size. The three 4-byte fields of C.DB need 12 bytes,
    // and 0x0D makes the header claim 13, which gives the numbers in the expected message.
    wrongRecordSize[0] = 0x0D;
    test::writeBytes(dir.path() / "recsize.db", wrongRecordSize);
    struct Case {
        const char* table;
        std::string index;
        std::string message;  // the start of the error
    };
    // The expected paths show how names are resolved: "missing" gets .db added, a name of one
    // blank is kept as it is, and "C" is reported as C.DB, the way the file on disk is spelled.
    // The last case fails only because of its index name, so that is checked during Open.
    const std::vector<Case> cases = {
        {"missing", "", "Table does not exist. File: " + dir.file("missing.db")},
        {" ", "", "Table does not exist. File: " + dir.file(" ")},
        {"broken", "", "Corrupt table/index header: file shorter than a header. File: " + dir.file("broken.db")},
        {"recsize", "", "Corrupt table/index header: fields of 12 bytes in records of 13. File: " + dir.file("recsize.db")},
        {"C", "Koord", "Index does not exist. Index: Koord. File: " + dir.file("C.DB")},
    };
    for (const auto& c : cases) {
        Table t;
        t.SetDatabaseName(dir.path().string());
        t.SetTableName(c.table);
        t.SetIndexName(c.index);
        EXPECT_EQ(errorOf([&] { t.Open(); }), c.message) << c.table;
        EXPECT_FALSE(t.Active());
        EXPECT_EQ(t.TableName(), c.table);
    }
}

// FindKey over both forms of the coordinate fields.
class CoordinateTable : public ::testing::TestWithParam<bool> {
protected:
    // Builds the sample table with x and y stored as numbers or as texts, according to the
    // parameter. The index is chosen after Open here, which is allowed, unlike a change of the
    // table or database name.
    void SetUp() override
    {
        CoordinateTableOptions o;
        o.coordinatesAsText = GetParam();
        CreateCoordinateTable(dir.file("coords.db"), sampleRows(), o);
        t.SetDatabaseName(dir.path().string());
        t.SetTableName("coords.db");
        t.Open();
        t.SetIndexName("Koord");
    }
    // Must be declared before t. Members are destroyed in reverse order, so the table stores its
    // pending changes and closes while the directory still exists.
    TempDir dir;
    Table t;
};

// Both halves of the key must match, and a search that fails must leave the cursor where it was.
TEST_P(CoordinateTable, FindKeyMatchesExactlyAndStaysPutOtherwise)
{
    struct Case {
        double x, y;
        const char* value;  // of the row found, nullptr for no match
    };
    // The tiny differences fail in the text form too, because 1234567.2500001 has 14 digits and
    // survives conversion to 15. Only the last case depends on the form: 0.10000000000000003
    // becomes "0.1" as text and then matches.
    const std::vector<Case> cases = {
        {6543210.5, 1234567.25, "17"},
        {6543210.5, 1234567.5, "last"},
        {10.125, -3.5, "бугор"},
        {0.1, 0.2, ""},
        {-7.75, 1e-5, "42"},
        {6543210.5, 1234567.2500001, nullptr},  // a tiny difference is no match
        {6543210.5000001, 1234567.25, nullptr},
        {1234567.25, 6543210.5, nullptr},  // x and y swapped
        // 0.10000000000000003: a different number, but the same text of 15 digits
        {0.1 + 0.2 - 0.2, 0.2, GetParam() ? "" : nullptr},
    };
    for (const auto& c : cases) {
        // Gives each case the same starting row, so that after a failed search "бугор" proves the
        // cursor has not moved.
        ASSERT_TRUE(t.FindKey(10.125, -3.5));  // stand on a known row first
        const bool found = t.FindKey(c.x, c.y);
        EXPECT_EQ(found, c.value != nullptr) << c.x << " " << c.y;
        EXPECT_EQ(t.Fields(1).AsString(), c.value ? c.value : "бугор") << c.x << " " << c.y;
        // Skipped for the text form, where a found row may hold a slightly different number from
        // the one searched for, as in the last case.
        if (c.value && !GetParam()) {
            EXPECT_EQ(t.Fields(3).AsFloat(), c.x);
            EXPECT_EQ(t.Fields(4).AsFloat(), c.y);
        }
    }
}

// The same walk is made with Koord and without an index, and the switch takes effect while the
// table is open.
TEST_P(CoordinateTable, RowsComeInTheOrderOfTheActiveIndex)
{
    std::vector<std::string> ids;
    for (t.First(); !t.Eof(); t.Next())
        ids.push_back(t.Fields(0).AsString());
    // As numbers and as texts in byte order alike: -7.75, 0.1, 10.125, 6543210.5 (y .25 before .5)
    EXPECT_EQ(ids, (std::vector<std::string>{"000100095C21", "000100095C20", "000100095C19", "000100095C18",
                                             "000100095C22"}));
    // An empty index name returns to the primary key, which here is the order of the Ids.
    t.SetIndexName("");
    ids.clear();
    for (t.First(); !t.Eof(); t.Next())
        ids.push_back(t.Fields(0).AsString());
    EXPECT_EQ(ids, (std::vector<std::string>{"000100095C18", "000100095C19", "000100095C20", "000100095C21",
                                             "000100095C22"}));
}

// Two rows are moved one after the other without a flush between them, so the second change has to
// work on an order that already includes the first.
TEST_P(CoordinateTable, PostedCoordinatesKeepKoordValidAndReorderTheRows)
{
    ASSERT_TRUE(t.FindKey(-7.75, 1e-5));
    t.Edit();
    t.Fields(3).SetAsString("9999999.5");
    t.Fields(4).SetAsString("-1.25");
    t.Post();
    // The new x puts this row at the end of the order, and the cursor has to follow the row rather
    // than keep its position.
    EXPECT_EQ(t.Fields(0).AsString(), "000100095C21");  // the cursor stays on the posted row
    ASSERT_TRUE(t.FindKey(10.125, -3.5));
    t.Edit();
    t.Fields(3).SetAsString("5");
    t.Fields(4).SetAsString("6");
    t.Post();
    // Found before any Flush, so the search uses the changed order in memory. The old key must be
    // gone from it as well.
    EXPECT_TRUE(t.FindKey(9999999.5, -1.25));
    EXPECT_EQ(t.Fields(1).AsString(), "42");
    EXPECT_FALSE(t.FindKey(-7.75, 1e-5));
    // VerifyTable reads the files, so the pending index change has to be on disk before it is
    // called.
    t.Flush();
    EXPECT_EQ(VerifyTable(dir.file("coords.db")), std::vector<std::string>{});
    std::vector<std::string> ids;
    for (t.First(); !t.Eof(); t.Next())
        ids.push_back(t.Fields(0).AsString());
    // By x the rows are now 0.1, 5, 6543210.5 twice, and 9999999.5. The new values were chosen to
    // sort alike as numbers and as texts, so one expected list serves both forms.
    EXPECT_EQ(ids, (std::vector<std::string>{"000100095C20", "000100095C19", "000100095C18", "000100095C22",
                                             "000100095C21"}));
    t.Close();
    // A new opening reads what was posted, in the same order.
    Table again;
    // This opening sets the index before Open, the other way round from SetUp, and uses a full
    // path.
    again.SetTableName(dir.file("coords.db"));
    again.SetIndexName("Koord");
    again.Open();
    ASSERT_TRUE(again.FindKey(5, 6));
    EXPECT_EQ(again.Fields(0).AsString(), "000100095C19");
    EXPECT_TRUE(again.FindKey(9999999.5, -1.25));
    EXPECT_EQ(again.Fields(3).AsString(), "9999999.5");
}

// Field 2 belongs to neither the primary key nor Koord, so Post may write it without touching an
// index file.
TEST_P(CoordinateTable, AFieldNoIndexUsesIsWrittenInPlace)
{
    // Holds the contents of the files by name, which lets the test compare the whole directory
    // before and after the Post.
    auto before = dir.snapshot();
    ASSERT_TRUE(t.FindKey(0.1, 0.2));
    t.Edit();
    t.Fields(2).SetAsString("свободно");
    t.Post();
    auto after = dir.snapshot();
    for (const auto& [name, bytes] : before)
        if (test::lowerName(name) != "coords.db") {
            EXPECT_EQ(after[name], bytes) << name;
        }
    // No Flush was called, so the new value has to be in the table file as soon as Post returns.
    EXPECT_NE(after["coords.db"], before["coords.db"]);
    EXPECT_EQ(after.size(), before.size()) << "no journal for an in-place write";
    Table again;
    again.SetTableName(dir.file("coords.db"));
    again.Open();
    again.SetIndexName("Koord");
    ASSERT_TRUE(again.FindKey(0.1, 0.2));
    EXPECT_EQ(again.Fields(2).AsString(), "свободно");
    EXPECT_TRUE(VerifyTable(dir.file("coords.db")).empty());
}

// Pending index changes must not be lost when nobody calls Flush, whether the table is closed or
// just goes out of scope.
TEST_P(CoordinateTable, CloseAndDestructionStorePendingIndexChanges)
{
    ASSERT_TRUE(t.FindKey(0.1, 0.2));
    t.Edit();
    t.Fields(3).SetAsString("77");
    t.Post();
    // Post has written the row to the table file already while the index file still holds the old
    // key 0.1, so the verifier has to report a difference at this point.
    EXPECT_FALSE(VerifyTable(dir.file("coords.db")).empty()) << "the change waits for Flush";
    t.Close();
    EXPECT_TRUE(VerifyTable(dir.file("coords.db")).empty());
    {
        // Left without Flush or Close: the end of the block runs the destructor, which has to do
        // the storing.
        Table other;
        other.SetTableName(dir.file("coords.db"));
        other.SetIndexName("Koord");
        other.Open();
        ASSERT_TRUE(other.FindKey(77, 0.2));
        other.Edit();
        other.Fields(4).SetAsString("78");
        other.Post();
    }
    EXPECT_TRUE(VerifyTable(dir.file("coords.db")).empty());
    // t keeps its names over Close and reads the files again, so it finds the key that the other
    // object wrote in the meantime.
    t.Open();
    EXPECT_TRUE(t.FindKey(77, 78));
}

// Gives the two forms readable test names in place of the default numbering; true is the text
// form, as SetUp reads the parameter.
INSTANTIATE_TEST_SUITE_P(Coordinates, CoordinateTable, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsText" : "AsNumbers"; });

TEST(Table, NumberTextsFollowTheRegionalSeparator)
{
    // Points the C library to the test's own locales, so that ru_RU.UTF-8 need not be installed on
    // the machine.
    const EnvVar locpath("LOCPATH", KORVEL_TEST_LOCALES);
    // LC_ALL outranks LC_NUMERIC, so a value left in it would hide the locale set for each case
    // below.
    const EnvVar all("LC_ALL", nullptr);
    const EnvVar lang("LANG", nullptr);
    struct Case {
        const char* locale;
        const char* written;
        double value;          // read back as a number
        const char* text;      // read back as text
        const char* error;     // nullptr when accepted
    };
    // A separator of the other locale is an error, not a second accepted form. The last case shows
    // the limit of the text: the field keeps the full double, while AsString rounds to 15
    // significant digits and gives 1.23456789012346E17.
    const std::vector<Case> cases = {
        {"C", "6543210.5", 6543210.5, "6543210.5", nullptr},
        {"ru_RU.UTF-8", "6543210,5", 6543210.5, "6543210,5", nullptr},
        {"ru_RU.UTF-8", "6543210.5", 0, nullptr, "Table1: '6543210.5' is not a valid floating point value for field 'X'"},
        {"C", "6543210,5", 0, nullptr, "Table1: '6543210,5' is not a valid floating point value for field 'X'"},
        {"C", "abc", 0, nullptr, "Table1: 'abc' is not a valid floating point value for field 'X'"},
        {"C", "1E15", 1e15, "1E15", nullptr},
        {"C", "-0.000125", -0.000125, "-0.000125", nullptr},
        {"C", "123456789012345678", 123456789012345678.0, "1.23456789012346E17", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.written);
        // Has to be in place before the table is used, because both reading a text into a number
        // and writing it back depend on the separator.
        const EnvVar numeric("LC_NUMERIC", c.locale);
        TempDir dir;
        CreateCoordinateTable(dir.file("c.db"), {{"A", "1", "", 1, 2}});
        Table t;
        t.SetTableName(dir.file("c.db"));
        t.Open();
        t.Edit();
        // The error comes from SetAsString itself, not from Post. After Cancel the field must hold
        // the 1 it was created with, so the rejected text left nothing behind.
        if (c.error) {
            EXPECT_EQ(errorOf([&] { t.Fields(3).SetAsString(c.written); }), c.error);
            t.Cancel();
            EXPECT_EQ(t.Fields(3).AsFloat(), 1);
            continue;
        }
        t.Fields(3).SetAsString(c.written);
        t.Post();
        EXPECT_EQ(t.Fields(3).AsFloat(), c.value);
        EXPECT_EQ(t.Fields(3).AsString(), c.text);
    }
}

// The same rows are stored once with a number field and once with a text field. AsVariant has to
// report how the value is stored, while AsFloat converts either.
TEST(Table, TypedValuesKeepTextAndNumbersApart)
{
    TempDir dir;
    CoordinateTableOptions numbers;
    // The only difference between the two tables. The default options below store the value as
    // text.
    numbers.valueIsNumber = true;
    CreateCoordinateTable(dir.file("n.db"), {{"A", "17.5", "", 1, 2}, {"B", "", "", 3, 4}}, numbers);
    CreateCoordinateTable(dir.file("t.db"), {{"A", "17.5", "", 1, 2}, {"B", "", "", 3, 4}});
    struct Case {
        const char* file;
        FieldValue::Kind first;
    };
    for (const Case& c : {Case{"n.db", FieldValue::Kind::Number}, Case{"t.db", FieldValue::Kind::Text}}) {
        Table t;
        t.SetTableName(dir.file(c.file));
        t.Open();
        FieldValue v = t.Fields(1).AsVariant();
        EXPECT_EQ(v.kind, c.first) << c.file;
        if (v.kind == FieldValue::Kind::Number) {
            EXPECT_EQ(v.number, 17.5);
        } else {
            EXPECT_EQ(v.text, "17.5");
        }
        EXPECT_EQ(t.Fields(1).AsFloat(), 17.5);
        t.Next();
        // A blank is Null in both tables, not an empty Text or a Number of 0.
        EXPECT_EQ(t.Fields(1).AsVariant().kind, FieldValue::Kind::Null) << c.file;
        EXPECT_EQ(t.Fields(1).AsString(), "");
    }
}

// The table has five fields, 0 to 4, so 5 is the first position past the end. The rest are calls
// that fail on an open table for lack of a number, an edit or an index.
TEST(Table, FieldPositionsOutsideTheTableFail)
{
    TempDir dir;
    CreateCoordinateTable(dir.file("c.db"), {{"A", "x", "", 1, 2}});
    Table t;
    t.SetTableName(dir.file("c.db"));
    t.Open();
    EXPECT_EQ(errorOf([&] { (void)t.Fields(5).AsString(); }), "Table1: Field index out of range");
    EXPECT_EQ(errorOf([&] { (void)t.Fields(-1).AsFloat(); }), "Table1: Field index out of range");
    // The position is valid here; it is the text "x" that cannot become a number, so the message
    // names the field and the value.
    EXPECT_EQ(errorOf([&] { (void)t.Fields(1).AsFloat(); }),
              "Table1: 'x' is not a valid floating point value for field 'Value'");
    EXPECT_EQ(errorOf([&] { t.Fields(3).SetAsString("1"); }), "Table1: Dataset not in edit or insert mode");
    EXPECT_EQ(errorOf([&] { t.Post(); }), "Table1: Dataset not in edit or insert mode");
    // No index name was set. FindKey needs one to know its key fields and does not fall back on
    // the primary key.
    EXPECT_EQ(errorOf([&] { t.FindKey(1, 2); }), "Table1: No index is active for FindKey");
}

// Writes that Korvel must refuse before touching any file.
struct Refusal {
    const char* name;
    const char* family;   // a sample family, or "" for a created coordinate table
    const char* table;
    const char* lockFile;  // created beside the table first, or nullptr
    int field;
    const char* text;
    const char* message;  // the start of the error
};

std::ostream& operator<<(std::ostream& o, const Refusal& r) { return o << r.name; }

class RefusedWrite : public ::testing::TestWithParam<Refusal> {};

// Runs a full edit that has to fail at some step, then compares the whole directory with its state
// before the table was opened.
TEST_P(RefusedWrite, LeavesEveryFileUnchanged)
{
    const Refusal& r = GetParam();
    TempDir dir;
    if (*r.family)
        dir.copyFamily(r.family);
    else
        CreateCoordinateTable(dir.file(r.table), sampleRows());
    if (r.lockFile)
        test::writeBytes(dir.path() / r.lockFile, {'L'});
    // Taken after the lock file is created, so the comparison also shows that the lock is neither
    // removed nor changed.
    const auto before = dir.snapshot();
    Table t;
    t.SetDatabaseName(dir.path().string());
    t.SetTableName(r.table);
    t.Open();
    // The refusal may come from any of these four calls; what counts is the message of the first
    // that throws and that nothing was written by then.
    const std::string error = errorOf([&] {
        t.Edit();
        t.Fields(r.field).SetAsString(r.text);
        t.Post();
        t.Flush();
    });
    // rfind with position 0 looks only at the start of the string, which makes this a test for a
    // prefix.
    EXPECT_EQ(error.rfind(r.message, 0), 0u) << error;
    // The edit is dropped first so that Close has nothing to store. The snapshot is compared after
    // Close, so closing must not write or leave a file either.
    t.Cancel();
    t.Close();
    EXPECT_EQ(dir.snapshot(), before);
}

// The directory lock has to stop a write to field 2 too, although no index uses it. The last two
// cases change an indexed field to a text whose place in the national order Korvel will not vouch
// for: a letter beyond ASCII, and a lower-case value under the case-insensitive index on State.
INSTANTIATE_TEST_SUITE_P(
    Tables, RefusedWrite,
    ::testing::Values(
        Refusal{"BdeTableLock", "", "coords.db", "COORDS.LCK", 3, "1", "Table is locked by another program"},
        Refusal{"BdeDirectoryLock", "", "coords.db", "PARADOX.LCK", 2, "free", "Table is locked by another program"},
        Refusal{"PrimaryKeyChanged", "", "coords.db", nullptr, 0, "NEWID", "Cannot change the primary key field \"Id\""},
        Refusal{"SampleKeyChanged", "AREACODES", "AREACODES.DB", nullptr, 0, "999", "Cannot change the primary key"},
        Refusal{"NationalLetterInIntlOrder", "CUSTOMER", "CUSTOMER.DB", nullptr, 5, "Zürich",
                "Korvel cannot regenerate an index of this table faithfully"},
        Refusal{"CaseOnlyDifferenceInIntlOrder", "AREACODES", "AREACODES.DB", nullptr, 1, "ca",
                "Korvel cannot regenerate an index of this table faithfully"}));

// The counterpart of the refusals: "ZZ" is plain upper-case ASCII, so the same State field can be
// changed and its index rewritten.
TEST(Table, AcceptedWriteToABdeSampleKeepsItValid)
{
    TempDir dir;
    dir.copyFamily("AREACODES");
    Table t;
    t.SetDatabaseName(dir.path().string());
    t.SetTableName("areacodes");
    t.SetIndexName("ste");
    t.Open();
    t.First();
    // Remembers the row by its primary key, which the edit leaves alone, so it can be recognised
    // after it has moved.
    const std::string ac = t.Fields(0).AsString();
    t.Edit();
    t.Fields(1).SetAsString("ZZ");
    t.Post();
    t.Close();
    EXPECT_EQ(VerifyTable(dir.file("AREACODES.DB")), std::vector<std::string>{});
    t.Open();
    // "ZZ" sorts behind the other states, so the row that came first by "ste" must now be the last
    // one visited. The table is opened anew, so this order comes from the stored files.
    std::string last;
    for (t.First(); !t.Eof(); t.Next())
        last = t.Fields(0).AsString();
    EXPECT_EQ(last, ac);
}

} // namespace
} // namespace korvel

namespace korvel {
namespace {

// A number key sorts as its bytes whatever the table's national order, so
// such an index is rewritten; the table's other index is left as it was.
TEST(Table, NumericIndexOfANationalOrderTableIsRewrittenAlone)
{
    test::TempDir dir;
    dir.copyFamily("C");  // ANSII850, single-field indexes on A and B
    const auto before = dir.snapshot();
    Table t;
    t.SetDatabaseName(dir.path().string());
    t.SetTableName("c");
    t.SetIndexName("A");
    t.Open();
    t.First();
    // Makes sure the edit hits the row with key 1; the final order below depends on it.
    ASSERT_EQ(t.Fields(0).AsString(), "1");
    t.Edit();
    // Field 1 is A. Raising it to 9 moves the row behind the other two, which gives the order 2,
    // 3, 1 at the end.
    t.Fields(1).SetAsString("9");
    t.Post();
    t.Flush();
    const auto after = dir.snapshot();
    EXPECT_EQ(VerifyTable(dir.file("C.DB")), std::vector<std::string>{});
    // X02 belongs to the index on A, X03 and Y03 to the one on B. Using at() makes a file that has
    // disappeared fail the test too.
    EXPECT_NE(after.at("C.X02"), before.at("C.X02"));
    EXPECT_EQ(after.at("C.X03"), before.at("C.X03"));
    EXPECT_EQ(after.at("C.Y03"), before.at("C.Y03"));
    // The primary key did not change, so its index has no reason to be written.
    EXPECT_EQ(after.at("C.PX"), before.at("C.PX"));
    std::vector<std::string> order;
    for (t.First(); !t.Eof(); t.Next())
        order.push_back(t.Fields(0).AsString());
    EXPECT_EQ(order, (std::vector<std::string>{"2", "3", "1"}));
}

} // namespace
} // namespace korvel

namespace korvel {
namespace {

// Two windows with the same table open: one writer of indexed fields at a
// time, and each flush builds the index from the table as it is on disk.
TEST(Table, TwoOpeningsOfOneTableKeepItValid)
{
    test::TempDir dir;
    CreateCoordinateTable(dir.file("c.db"), {{"A", "1", "", 1, 2}, {"B", "2", "", 3, 4}, {"C", "3", "", 5, 6}});
    // Each object loads the table at its own Open, so b does not see what a posts later.
    Table a("Table1"), b("Table2");
    for (Table* t : {&a, &b}) {
        t->SetTableName(dir.file("c.db"));
        t->SetIndexName("Koord");
        t->Open();
    }
    // a posts an indexed field and does not flush, which leaves it as the one writer of indexed
    // fields for the steps that follow.
    ASSERT_TRUE(a.FindKey(1, 2));
    a.Edit();
    a.Fields(3).SetAsString("100");
    a.Post();
    ASSERT_TRUE(b.FindKey(3, 4));
    b.Edit();
    b.Fields(3).SetAsString("200");
    // Stays empty if Post does not throw, and then the prefix check below fails, as it should.
    std::string error;
    try {
        b.Post();
    } catch (const DatabaseError& e) {
        error = e.what();
    }
    EXPECT_EQ(error.rfind("The table is being changed by another Korvel window or process", 0), 0u) << error;
    b.Cancel();
    // Ends a's turn as the writer. Without it b's second attempt at x would be refused like the
    // first.
    a.Flush();
    // Row A in b's copy still has its old x; b writes only the field it changed.
    ASSERT_TRUE(b.FindKey(1, 2));
    b.Edit();
    // No index uses field 2, so this Post goes through. It must not write the whole row from b's
    // copy, or x would go back from 100 to 1.
    b.Fields(2).SetAsString("seen by b");
    b.Post();
    ASSERT_TRUE(b.FindKey(3, 4));
    b.Edit();
    b.Fields(3).SetAsString("200");
    b.Post();
    // b's copy still has x = 1 for row A. An index built from that copy would carry the key 1
    // against the 100 in the table, and the verifier below would report it.
    b.Flush();
    EXPECT_EQ(VerifyTable(dir.file("c.db")), std::vector<std::string>{});
    Table c;
    c.SetTableName(dir.file("c.db"));
    c.SetIndexName("Koord");
    c.Open();
    // A fresh opening must show the changes of both objects: the x written by a and the text
    // written by b in the same row, then b's own x in row B.
    ASSERT_TRUE(c.FindKey(100, 2));
    EXPECT_EQ(c.Fields(0).AsString(), "A");
    EXPECT_EQ(c.Fields(2).AsString(), "seen by b");
    ASSERT_TRUE(c.FindKey(200, 4));
    EXPECT_EQ(c.Fields(0).AsString(), "B");
}

} // namespace
} // namespace korvel
