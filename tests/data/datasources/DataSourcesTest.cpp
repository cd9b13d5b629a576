// "Open", "Close" and "Открыть" on a real window with the dialog recorder,
// and DBGrid1 following Query1.

#include "BdeTestSupport.h"
#include "ParadoxTools.h"
#include "UiRecorder.h"
#include "WindowTestSupport.h"

#include <QAction>
#include <QDir>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>
#include <QToolButton>

namespace korvel {
namespace {

using test::TempDir;

// Gathers what a cancelled dialog could disturb into one value, so a single comparison covers both
// data sets. The query's text is not part of it.
struct DataSetState {
    bool tableActive;
    std::string tableDatabase, tableName;
    bool queryActive;
    std::string queryDatabase;
    bool operator==(const DataSetState&) const = default;
};

DataSetState stateOf(TForm1& f)
{
    return {f.Table1.Active(), f.Table1.DatabaseName(), f.Table1.TableName(), f.Query1.Active(),
            f.Query1.DatabaseName()};
}

// Two folders with tables of different content let a test tell which file is open, and the
// settings name the first of them.
class DataSources : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The first field differs between the two files, "A" here and "C" in the other, so reading
        // one field shows which table was opened.
        CreateCoordinateTable(tables.file("coords.db"), {{"A", "1", "", 1, 2}, {"B", "2", "", 3, 4}});
        CreateCoordinateTable(other.file("other.db"), {{"C", "3", "", 5, 6}});
        // Two of the three rows have "28" in the last column but differ in the second. A query on
        // number='28' must therefore give two rows, while a filter on the second column would give
        // one.
        CreateStatementTable(tables.file("printnedvij.db"), {{"000100095C18", "28", "Иванов", "28"},
                                                             {"000100095C19", "29", "Петров", "28"},
                                                             {"000100095C1A", "30", "Сидоров", "30"}});
        // Lets Table1.Open() work in the tests without naming a folder or a table first.
        windows.writeIni("[DB]\nPathName=" + tables.path().string() + "\nTableName=coords.db\n");
    }

    QStringList errors() const { return recorder.texts(UiCall::Kind::Error); }

    test::WindowsDir windows;
    TempDir tables, other;
    UiRecorder recorder;
    // Holds on to the recorder above, so it has to be declared after it.
    ScopedUi scoped{recorder};
    // Declared last and so destroyed first, before the temporary folders that the dialogs may have
    // made current.
    test::CurrentDir cwd; // the dialogs move it
};

TEST_F(DataSources, CancelledDialogsChangeNothing)
{
    TForm1 form;
    struct Case {
        const char* name;
        QAction* item;
        bool tableOpen;
    };
    // The cases run in this order on one window, and the Close() at the end of each pass gives the
    // next one a closed table.
    const Case cases[] = {{"Open, table closed", form.Open1, false},
                          {"Open, table open", form.Open1, true},
                          {"Открыть, query closed", form.N2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tableOpen)
            form.Table1.Open();
        const DataSetState before = stateOf(form);
        const QString dir = QDir::currentPath();
        // Set anew in each pass, so the check after the click shows that cancelling leaves the
        // remembered name as it was.
        form.OpenDialog1.FileName = "/some/where/last.db";
        c.item->trigger();  // the recorder cancels
        EXPECT_EQ(stateOf(form), before);
        EXPECT_EQ(QDir::currentPath(), dir);
        EXPECT_EQ(form.OpenDialog1.FileName, "/some/where/last.db");
        EXPECT_TRUE(errors().isEmpty());
        form.Table1.Close();
    }
    // Every showing used the filter and started at the remembered file.
    for (const auto& call : recorder.calls) {
        EXPECT_EQ(call.kind, UiCall::Kind::OpenFile);
        EXPECT_EQ(call.text, "BD|*.db");
        EXPECT_EQ(call.fileName, "/some/where/last.db");
    }
}

TEST_F(DataSources, OpenOnAnOpenTableFailsAndCloseThenOpenOpensTheChosenFile)
{
    TForm1 form;
    form.Table1.Open();  // as "Замена" opens it from the settings
    const std::string chosen = other.file("other.db");
    // Two answers, because the dialog is shown in both attempts: the first choice is refused while
    // the table is open, the second is accepted.
    recorder.openFileAnswers = {QString::fromStdString(chosen), QString::fromStdString(chosen)};
    form.Open1->trigger();
    EXPECT_EQ(errors(), QStringList{"Table1: Cannot perform this operation on an open dataset"});
    EXPECT_TRUE(form.Table1.Active());
    // The refused choice must leave the earlier table open on its own file, with its rows still
    // readable.
    EXPECT_EQ(form.Table1.FileName(), tables.file("coords.db"));
    EXPECT_EQ(form.Table1.RecordCount(), 2);

    form.Close1->trigger();
    EXPECT_FALSE(form.Table1.Active());
    form.Open1->trigger();
    // Still the one error from the first attempt, so the second opening added none.
    EXPECT_EQ(errors().size(), 1);
    ASSERT_TRUE(form.Table1.Active());
    // The chosen path goes whole into the table name and the database name is emptied, so the
    // folder from the settings no longer plays a part.
    EXPECT_EQ(form.Table1.DatabaseName(), "");
    EXPECT_EQ(form.Table1.TableName(), chosen);
    EXPECT_EQ(form.Table1.FileName(), chosen);
    EXPECT_EQ(form.Table1.Fields(0).AsString(), "C");
    EXPECT_EQ(form.OpenDialog1.FileName, chosen);
    EXPECT_EQ(QDir::currentPath().toStdString(), other.path().string());
    EXPECT_EQ(recorder.calls.back().fileName.toStdString(), chosen) << "the dialog starts at the last choice";

    // Choosing the file that "Open" itself opened changes nothing.
    recorder.openFileAnswers = {QString::fromStdString(chosen)};
    form.Open1->trigger();
    // Choosing another file for an open table failed above; choosing the same file again must not
    // add an error.
    EXPECT_EQ(errors().size(), 1);
    EXPECT_TRUE(form.Table1.Active());
}

// The names are set before the engine tries to open the file, so after the failure they point at
// the missing file and not at the table from the settings.
TEST_F(DataSources, OpenOfAMissingFileGivesTheEngineErrorAndKeepsTheNames)
{
    TForm1 form;
    const std::string missing = other.file("nosuch.db");
    recorder.openFileAnswers = {QString::fromStdString(missing)};
    form.Open1->trigger();
    EXPECT_EQ(errors(), QStringList{QString::fromStdString("Table does not exist. File: " + missing)});
    EXPECT_FALSE(form.Table1.Active());
    EXPECT_EQ(form.Table1.DatabaseName(), "");
    EXPECT_EQ(form.Table1.TableName(), missing);
}

// Closing does not clear the index name, so the next file is opened with it too. The copied table
// has no index Koord, and the opening fails for that reason although the file exists.
TEST_F(DataSources, TheIndexChoiceStaysAndATableWithoutKoordFailsToOpen)
{
    TForm1 form;
    form.Table1.Open();
    form.Table1.SetIndexName("Koord");  // as "Замена" does
    TempDir plain;
    plain.copyFamily("C");
    const std::string chosen = plain.file("C.DB");
    recorder.openFileAnswers = {QString::fromStdString(chosen)};
    form.Close1->trigger();
    form.Open1->trigger();
    EXPECT_EQ(errors(), QStringList{QString::fromStdString("Index does not exist. Index: Koord. File: " + chosen)});
    EXPECT_FALSE(form.Table1.Active());
    EXPECT_EQ(form.Table1.IndexName(), "Koord");
}

TEST_F(DataSources, QueryStartsFromItsDesignSettings)
{
    TForm1 form;
    EXPECT_EQ(form.Query1.DatabaseName(), KORVEL_QUERY_DESIGN_DIR);
    // The comparison is exact, down to the two spaces after "id".
    EXPECT_EQ(form.Query1.SQL(), std::vector<std::string>{"select id  from printnedvij where number='28'"});
    EXPECT_FALSE(form.Query1.Active());
    // Compares addresses: the grid's source must be this window's own query.
    EXPECT_EQ(form.DataSource1.DataSet, &form.Query1);
    EXPECT_EQ(form.OpenDialog1.Filter, "BD|*.db");
    EXPECT_EQ(form.OpenDialog1.InitialDir, "");
}

TEST_F(DataSources, OtkrytAfterABatchRunFailsWhileTheDesignDirectoryIsSet)
{
    TForm1 form;
    // A batch run opens the query in its folder (here standing for the design directory).
    form.Query1.SetDatabaseName(tables.path().string());
    form.Query1.SetSQL({"select id,nomer,name from printnedvij where number='28'"});
    form.Query1.Open();
    // One answer for each of the three triggers below: the first fails on the open query, the
    // second empties the database name, the third finds it already empty.
    recorder.openFileAnswers = {QString::fromStdString(tables.file("coords.db")),
                                QString::fromStdString(tables.file("coords.db")),
                                QString::fromStdString(tables.file("coords.db"))};
    form.N2->trigger();
    EXPECT_EQ(errors(), QStringList{"Query1: Cannot perform this operation on an open dataset"});
    EXPECT_TRUE(form.Query1.Active());
    EXPECT_EQ(form.Query1.DatabaseName(), tables.path().string());

    // Once emptied, a further "Открыть" changes nothing and succeeds.
    form.Query1.Close();
    form.N2->trigger();
    EXPECT_EQ(form.Query1.DatabaseName(), "");
    // With no database name the query is looked up in the current folder, which the dialog has
    // moved to the tables.
    form.Query1.Open();
    form.N2->trigger();
    // The query is open again here as in the first attempt, but the name no longer changes, so no
    // second error appears.
    EXPECT_EQ(errors().size(), 1);
}

TEST_F(DataSources, OtkrytPointsTheNextRunAtTheChosenFilesFolder)
{
    TForm1 form;
    // No table of this name is created, which shows that the file's folder counts and the file
    // itself is not opened.
    recorder.openFileAnswers = {QString::fromStdString(tables.file("anything.db"))};
    form.N2->trigger();
    EXPECT_TRUE(errors().isEmpty());
    EXPECT_EQ(form.Query1.DatabaseName(), "");
    form.Query1.SetSQL({"select id,nomer,name from printnedvij where number='28'"});
    // The empty database name makes the engine use the current folder, now that of the chosen
    // file. Finding the two rows for '28' proves the move.
    form.Query1.Open();
    EXPECT_EQ(form.Query1.RecordCount(), 2);
}

TEST_F(DataSources, GridShowsTheQueryColumnsAndMarksTheCurrentRow)
{
    TForm1 form;
    // Fetched before the query opens and used to the end, so the grid has to refresh this same
    // model and not swap in another.
    QAbstractItemModel* model = form.DBGrid1->model();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_EQ(model->columnCount(), 0);

    form.Query1.SetDatabaseName(tables.path().string());
    form.Query1.SetSQL({"select id,nomer,name from printnedvij where number='28'"});
    form.Query1.Open();
    // The table has four columns but the query selects three, so the grid follows the query.
    ASSERT_EQ(model->columnCount(), 3);
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), "id");
    EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), "nomer");
    EXPECT_EQ(model->headerData(2, Qt::Horizontal).toString(), "name");
    // Row 1 is the second match, whose third selected column is the name.
    EXPECT_EQ(model->data(model->index(1, 2)).toString(), "Петров");
    // Opening leaves the query on its first row, and the grid's current row must follow without a
    // click.
    EXPECT_EQ(form.DBGrid1->currentIndex().row(), 0);
    form.Query1.Next();
    EXPECT_EQ(form.DBGrid1->currentIndex().row(), 1);
    form.Query1.Next();  // at the end: the grid stands on the last row
    EXPECT_TRUE(form.Query1.Eof());
    EXPECT_EQ(form.DBGrid1->currentIndex().row(), 1);

    form.Query1.Close();
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_EQ(model->columnCount(), 0);
}

TEST_F(DataSources, WindowCommandsStorePostedCoordinatesBeforeTheNextInput)
{
    TForm1 form;
    form.Table1.Open();
    form.Table1.SetIndexName("Koord");
    // Finds row "A" by X = 1 and Y = 2; the index chosen above is what gives the key its two
    // fields.
    ASSERT_TRUE(form.Table1.FindKey(1, 2));
    form.Table1.Edit();
    // Field 3 is X, part of the index Koord, so the change touches the index as well as the
    // record.
    form.Table1.Fields(3).SetAsString("10");
    form.Table1.Post();
    EXPECT_FALSE(VerifyTable(tables.file("coords.db")).empty()) << "the post waits for the command's end";
    form.SpeedButton1->click();  // any command ends with the table's files complete
    // Completing the files must not close the table, since later commands go on using it.
    EXPECT_TRUE(form.Table1.Active());
    EXPECT_EQ(VerifyTable(tables.file("coords.db")), std::vector<std::string>{});
}

} // namespace
} // namespace korvel
