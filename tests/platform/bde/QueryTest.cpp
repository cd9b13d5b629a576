// Query: read-only SQL over the Paradox tables of one folder.

#include "BdeTestSupport.h"
#include "ParadoxTools.h"
#include "Query.h"
#include "Table.h"

namespace korvel {
namespace {

using test::CurrentDir;
using test::TempDir;
using test::errorOf;

// The first and third rows share number "28" but differ in nomer, so a filter on number has to
// return two rows, which one on nomer = '28' would not.
const std::vector<StatementRow> kStatementRows = {
    {"000100095C18", "28", "Иванов И. И.", "28"},
    {"000100095C19", "29", "ООО \"Ромашка\"", "29"},
    {"000100095C1A", "28а", "Петров", "28"},
    {"000100095C1B", "30", "Сидоров", "30"},
};

// Reads every row of an open query as text, in the order the query delivers them, so comparisons
// with its result depend on row order too. It rewinds with First() and leaves the cursor at the
// end.
std::vector<std::vector<std::string>> rowsOf(Query& q)
{
    std::vector<std::vector<std::string>> out;
    for (q.First(); !q.Eof(); q.Next()) {
        std::vector<std::string> r;
        for (int i = 0; i < q.FieldCount(); ++i)
            r.push_back(q.AsString(i));
        out.push_back(r);
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so each one starts with a fresh folder and table.
// The query is declared after the folder and is therefore destroyed before the folder is removed.
class StatementQuery : public ::testing::Test {
protected:
    // The file name is in mixed case while the statements mostly write it in lower case, so even
    // simple queries depend on a lookup that ignores case.
    void SetUp() override { CreateStatementTable(dir.file("PrintNedvij.DB"), kStatementRows); }
    TempDir dir;
    Query q;
};

TEST_F(StatementQuery, ThePresetTemplateCompletedSelectsTheRows)
{
    q.SetDatabaseName(dir.path().string());
    q.SetSQL({"select id,nomer,name from printnedvij where number='28'"});
    q.Open();
    ASSERT_EQ(q.FieldCount(), 3);
    EXPECT_EQ(q.FieldName(0), "id");
    EXPECT_EQ(q.FieldName(1), "nomer");
    EXPECT_EQ(q.FieldName(2), "name");
    EXPECT_EQ(rowsOf(q), (std::vector<std::vector<std::string>>{{"000100095C18", "28", "Иванов И. И."},
                                                                {"000100095C1A", "28а", "Петров"}}));
}

TEST_F(StatementQuery, TableAndColumnNamesResolveWithoutRegardToCase)
{
    struct Case {
        std::vector<std::string> sql;
        size_t rows;
    };
    // Statements given as several lines have no space at the line ends, so the lines must be
    // joined with a separator; otherwise the second case would read "PrintNedvijwhere". In the
    // third, '28' matches two rows and '29' one, which makes 3.
    const std::vector<Case> cases = {
        {{"select ID, NOMER from PRINTNEDVIJ"}, 4},
        {{"select id from PrintNedvij", "where Number = '30'"}, 1},
        {{"SELECT p.id FROM printNEDVIJ AS p", "WHERE p.number IN ('28', '29')", "ORDER BY p.id DESC"}, 3},
    };
    q.SetDatabaseName(dir.path().string());
    for (const auto& c : cases) {
        // On the first pass the query has never been opened, so Close() must accept that as well.
        q.Close();
        q.SetSQL(c.sql);
        q.Open();
        EXPECT_EQ(rowsOf(q).size(), c.rows) << c.sql[0];
    }
}

TEST_F(StatementQuery, AnEmptyDatabaseNameIsTheCurrentDirectory)
{
    q.SetSQL({"select id from printnedvij where number='29'"});
    std::string error;
    {
        // The guard lives only for the Open() call. The rows are read after its scope ends, so an
        // open query must not need the current directory any more.
        const CurrentDir here(dir.path());
        error = errorOf([&] { q.Open(); });
    }
    // A failed Open() would leave nothing to read, so the test stops here and shows the error
    // text.
    ASSERT_EQ(error, "(no error)");
    EXPECT_EQ(rowsOf(q), (std::vector<std::vector<std::string>>{{"000100095C19"}}));
}

TEST_F(StatementQuery, EveryOpenRunsTheStatementAfresh)
{
    q.SetDatabaseName(dir.path().string());
    q.SetSQL({"select count(*), max(nomer) from printnedvij"});
    q.Open();
    EXPECT_EQ(rowsOf(q), (std::vector<std::vector<std::string>>{{"4", "30"}}));
    q.Close();
    // Replaces the table under the same name while the query is closed. The second Open() must
    // give 1 and "77"; a result kept from the first would still say 4 and "30".
    CreateStatementTable(dir.file("PrintNedvij.DB"), {{"1", "77", "x", "1"}});
    q.Open();
    EXPECT_EQ(rowsOf(q), (std::vector<std::vector<std::string>>{{"1", "77"}}));
}

TEST_F(StatementQuery, NumbersReadAsTextInTheGeneralFormat)
{
    // The values probe the number format: 6543210.5 * 2 prints as 13086421 with no trailing ".0",
    // 0.1 shows no rounding digits, and 1e20 becomes "1E20" with no plus sign.
    CreateCoordinateTable(dir.file("coords.db"), {{"A", "1", "", 6543210.5, 0.1}, {"B", "2", "", -2, 1e20}});
    q.SetDatabaseName(dir.path().string());
    q.SetSQL({"select x, y, x * 2 from coords order by id"});
    q.Open();
    EXPECT_EQ(rowsOf(q), (std::vector<std::vector<std::string>>{{"6543210.5", "0.1", "13086421"},
                                                                {"-2", "1E20", "-4"}}));
}

// Statements that would change data or reach beyond the folder's tables.
TEST_F(StatementQuery, StatementsThatWouldChangeAnythingAreRefused)
{
    const std::vector<std::string> statements = {
        "update printnedvij set name = 'x' where number = '28'",
        "delete from printnedvij",
        "insert into printnedvij (id) values ('new')",
        "create table t (a)",
        "attach database '" + dir.file("other.sqlite") + "' as other",
        "select load_extension('libm.so')",
        "pragma writable_schema = 1",
        "drop table printnedvij",
    };
    // Holds names and bytes of all files in the folder, so a newly created file, such as the
    // other.sqlite of the attach statement, would show up as well as a changed table.
    const auto before = dir.snapshot();
    q.SetDatabaseName(dir.path().string());
    for (const auto& s : statements) {
        q.SetSQL({s});
        const std::string error = errorOf([&] { q.Open(); });
        // With a start position of 0, rfind can match only at the very beginning, so this tests
        // for the prefix.
        EXPECT_EQ(error.rfind("Query1: ", 0), 0u) << s << ": " << error;
        EXPECT_NE(error, "(no error)") << s;
        // A refused statement must leave the query closed, so that the next pass can set new SQL
        // without calling Close().
        EXPECT_FALSE(q.Active()) << s;
    }
    EXPECT_EQ(dir.snapshot(), before);
    q.SetSQL({"update printnedvij set name = 'x'"});
    EXPECT_EQ(errorOf([&] { q.Open(); }),
              "Query1: The query is read-only: the statement would change data or the database, and was not run");
}

TEST_F(StatementQuery, BadStatementsAndMissingTablesGiveClearErrors)
{
    struct Case {
        std::vector<std::string> sql;
        std::string error;
    };
    // The message for a missing table also names the folder searched. Text made only of blanks
    // counts as no statement.
    const std::vector<Case> cases = {
        {{"selec id from printnedvij"}, "Query1: Invalid SQL statement: near \"selec\": syntax error"},
        {{"select id from nosuch"}, "Query1: Table does not exist: nosuch (in " + dir.path().string() + ")"},
        {{"select nosuch from printnedvij"}, "Query1: Invalid SQL statement: no such column: nosuch"},
        {{"select id from printnedvij; select 1"}, "Query1: The SQL text holds more than one statement"},
        {{"  "}, "Query1: The SQL text holds no statement"},
    };
    q.SetDatabaseName(dir.path().string());
    for (const auto& c : cases) {
        q.SetSQL(c.sql);
        EXPECT_EQ(errorOf([&] { q.Open(); }), c.error);
        EXPECT_FALSE(q.Active());
    }
    // "select 1" uses no table, so the error can come only from the check of the folder itself.
    q.SetDatabaseName(dir.file("nowhere"));
    q.SetSQL({"select 1"});
    EXPECT_EQ(errorOf([&] { q.Open(); }), "Query1: Directory does not exist: " + dir.file("nowhere"));
}

TEST_F(StatementQuery, RenamingAnOpenQueryFailsUnlessTheNameStays)
{
    Query named("Query1");
    named.SetDatabaseName(dir.path().string());
    named.SetSQL({"select id from printnedvij"});
    named.Open();
    // Setting the name it already has is accepted on an open query. A different one, here the
    // empty name, is refused and leaves the query open; after Close() the same call succeeds.
    EXPECT_NO_THROW(named.SetDatabaseName(dir.path().string()));
    EXPECT_EQ(errorOf([&] { named.SetDatabaseName(""); }), "Query1: Cannot perform this operation on an open dataset");
    EXPECT_TRUE(named.Active());
    named.Close();
    EXPECT_NO_THROW(named.SetDatabaseName(""));
    EXPECT_EQ(errorOf([&] { named.Next(); }), "Query1: Cannot perform this operation on a closed dataset");
}

TEST_F(StatementQuery, SampleTablesWithCodePagesAndDatesAreQueried)
{
    // The samples are copied to a folder of their own, so neither the query nor the table opens
    // the originals.
    TempDir samples;
    samples.copyFamily("of_cp866");
    samples.copyFamily("CUSTOMER");
    q.SetDatabaseName(samples.path().string());
    // Double quotes mark column names, needed here because two of them contain spaces; single
    // quotes mark text. The inventory number is compared as text, which keeps its leading zeros.
    q.SetSQL({"select \"Наименование\", \"Дата приобретения\" from OF_CP866 where \"Инвентарный номер\" = '001370009'"});
    q.Open();
    EXPECT_EQ(rowsOf(q), (std::vector<std::vector<std::string>>{{"АП-Т УЗТ-ПЕРЕНОСНОЙ", "1972-01-01"}}));
    q.Close();
    Table t;
    t.SetTableName((samples.path() / "CUSTOMER.DB").string());
    t.Open();
    // Counts the matches through Table, giving an expected value that doesn't come from the SQL
    // path. Each comparison adds 0 or 1.
    int santaCruz = 0;
    for (t.First(); !t.Eof(); t.Next())
        santaCruz += t.Fields(5).AsString() == "Santa Cruz";
    // Without any match both counts could be 0 and agree without proving that the filter works.
    ASSERT_GT(santaCruz, 1);
    q.SetSQL({"select count(*) from customer where city = 'Santa Cruz'"});
    q.Open();
    // Read straight after Open() without First(): an opened query already stands on its first row.
    EXPECT_EQ(q.AsString(0), std::to_string(santaCruz));
}

} // namespace
} // namespace korvel
