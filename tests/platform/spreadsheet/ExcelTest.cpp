/*
 * Drives the spreadsheet automation objects the way a late-bound client does, by member name
 * through Invoke, and reads the saved xlsx files back to compare cells. An Excel helper walks from
 * application to workbooks, workbook and active sheet; the tests put cells and then either call
 * Quit or drop the references, since both can trigger the save. They check file names, cell kinds,
 * where files go and what a failed save leaves behind. Tables of bad calls pin the error status
 * and the words in the message.
 */
#include "Dispatch.h"
#include "SheetFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <fstream>
#include <limits>
#include <regex>

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::ReadCell;
using test::ReadCells;
using ::testing::HasSubstr;
using Args = std::vector<Variant>;

constexpr InvokeKind kGet = InvokeKind::PropertyGet;
constexpr InvokeKind kPut = InvokeKind::PropertyPut;
constexpr InvokeKind kMethod = InvokeKind::Method;

// The objects a statement run holds: application, workbook, active sheet.
struct Excel {
    ComPtr<IDispatchObject> app;
    ComPtr<IDispatchObject> books;
    ComPtr<IDispatchObject> book;
    ComPtr<IDispatchObject> sheet;

    // Each step needs the object from the step before, so the order is fixed. Every instance
    // starts with one workbook already added, which the tests have to count among the saved files.
    explicit Excel(const std::string& templateName = "c:\\test.xls")
    {
        app = CreateOleObject("Excel.Application");
        books = DispatchOf(app->Invoke("Workbooks", kGet, {}));
        book = addBook(templateName);
        sheet = DispatchOf(book->Invoke("ActiveSheet", kGet, {}));
    }

    ComPtr<IDispatchObject> addBook(const std::string& templateName)
    {
        // Uses books, so it can be called only after Workbooks has been fetched and before
        // releaseAll.
        return DispatchOf(books->Invoke("Add", kMethod, {Variant(templateName)}));
    }

    // The assignments run from right to left: the application reference goes first and the sheet
    // last. The sheet alone still keeps the application alive, so the save at release happens with
    // the final assignment.
    void releaseAll() { sheet = book = books = app = nullptr; }
};

void setCell(const ComPtr<IDispatchObject>& sheet, int32_t row, int32_t column, Variant value)
{
    // A property put carries the new value as its last argument, after the row and column indexes.
    sheet->Invoke("Cells", kPut, {Variant(row), Variant(column), std::move(value)});
}

Variant cell(const ComPtr<IDispatchObject>& sheet, int32_t row, int32_t column)
{
    return sheet->Invoke("Cells", kGet, {Variant(row), Variant(column)});
}

// Local time, from year down to second with fixed widths, so comparing two stamps as text also
// compares them in time. The tests use this to bracket the time in a file name.
std::string stamp(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

class ExcelTest : public test::SheetTest {
protected:
    fs::path out() const { return dir_ / "out"; }
    std::vector<std::string> saved() const { return test::filesIn(out()); }
};

TEST_F(ExcelTest, StatementRunLeavesItsCellsInOneWorkbookNamedAfterTheTemplate)
{
    struct Put {
        const char* name;
        int32_t row, column;
        Variant value;
        ReadCell stored;
    };
    // The stored kind follows the type of the value, not its look: the text "0012" stays 's' and
    // keeps its zeros, a double or integer becomes 'n', and a boolean becomes 'b' with "1". The
    // last row uses 1048576 and 16384, the highest row and column a sheet has.
    const std::vector<Put> puts = {
        {"encumbrance statement", 1, 1,
         Variant("зем. участок 12 площадью 1234,50 обременен правами для обслуживания Иванов И.И."),
         {'s', "зем. участок 12 площадью 1234,50 обременен правами для обслуживания Иванов И.И."}},
        {"real estate statement with nine spaces", 2, 1, Variant("7 Склад         7,00"),
         {'s', "7 Склад         7,00"}},
        {"markup characters", 3, 1, Variant("a <b> & \"c\" 'd'"), {'s', "a <b> & \"c\" 'd'"}},
        {"outer spaces kept", 4, 1, Variant("  edge  "), {'s', "  edge  "}},
        {"line break", 5, 1, Variant("one\ntwo"), {'s', "one\ntwo"}},
        {"digits only stay text", 6, 1, Variant("0012"), {'s', "0012"}},
        {"double is a number", 1, 2, Variant(1234.5), {'n', "1234.5"}},
        {"integer is a number", 2, 2, Variant(int32_t(-42)), {'n', "-42"}},
        {"boolean", 3, 2, Variant::fromBool(true), {'b', "1"}},
        {"last cell of a sheet", 1048576, 16384, Variant("конец"), {'s', "конец"}},
    };

    const std::time_t before = std::time(nullptr);
    {
        // The inner block makes the objects go away before the folder is listed. If the release
        // after Quit saved the workbook again, a second file would break the count below.
        Excel excel;
        for (const Put& p : puts)
            setCell(excel.sheet, p.row, p.column, p.value);
        for (const Put& p : puts) {
            SCOPED_TRACE(p.name);
            EXPECT_EQ(cell(excel.sheet, p.row, p.column), p.value);
        }
        EXPECT_TRUE(saved().empty()) << "nothing is written before the application quits";
        excel.app->Invoke("Quit", kMethod, {});
    }
    const std::time_t after = std::time(nullptr);

    const auto files = saved();
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
    std::smatch name;
    // The match results point into files[0], so the string has to outlive them; a temporary would
    // leave them dangling.
    ASSERT_TRUE(std::regex_match(files[0], name, std::regex(R"(test-(\d{8}-\d{6})\.xlsx)"))) << files[0];
    // The time in the name has to lie between the clock readings taken before and after the run.
    // Both bounds are inclusive because the whole run can fall within one second.
    EXPECT_GE(name[1].str(), stamp(before));
    EXPECT_LE(name[1].str(), stamp(after));

    ReadCells expected;
    for (const Put& p : puts)
        expected[{p.row, p.column}] = p.stored;
    EXPECT_EQ(test::readXlsx(out() / files[0]), expected);
}

TEST_F(ExcelTest, LaterPutsReplaceAndEmptyValuesClearCells)
{
    struct Step {
        int32_t row;
        Variant value;
    };
    // Each row is written twice in a row, so the second put decides. The last pair also changes
    // the kind of the cell, from number to text.
    const std::vector<Step> steps = {
        {1, Variant("first")}, {1, Variant("second")}, // replaced
        {2, Variant("gone")},  {2, Variant()},         // cleared by empty
        {3, Variant("gone")},  {3, Variant("")},       // cleared by empty text
        {4, Variant(1.0)},     {4, Variant("text now")},
    };
    Excel excel;
    for (const Step& s : steps)
        setCell(excel.sheet, s.row, 1, s.value);
    EXPECT_TRUE(cell(excel.sheet, 2, 1).isEmpty());
    EXPECT_TRUE(cell(excel.sheet, 3, 1).isEmpty());
    EXPECT_TRUE(cell(excel.sheet, 9, 9).isEmpty()) << "a cell never written reads as empty";
    excel.app->Invoke("Quit", kMethod, {});

    const auto files = saved();
    ASSERT_EQ(files.size(), 1u);
    // The whole map is compared, so the cleared cells in rows 2 and 3 must be absent from the
    // file, not merely stored as empty text.
    EXPECT_EQ(test::readXlsx(out() / files[0]),
              (ReadCells{{{1, 1}, {'s', "second"}}, {{4, 1}, {'s', "text now"}}}));
}

TEST_F(ExcelTest, WorkbookWithoutCellsIsDroppedOnQuit)
{
    Excel excel;
    excel.app->Invoke("Quit", kMethod, {});
    // Both ways of saving are passed here, Quit and the last release, and neither may write a file
    // for a workbook without cells.
    excel.releaseAll();
    EXPECT_TRUE(saved().empty());
}

TEST_F(ExcelTest, ReleaseWithoutQuitSavesWhenTheLastObjectGoes)
{
    Excel excel;
    setCell(excel.sheet, 1, 1, Variant("before the failure"));
    // Only the sheet reference is left after these three lines. It has to keep the workbook and
    // the application alive, so the put that follows still works and nothing is saved yet.
    excel.app = nullptr;
    excel.books = nullptr;
    excel.book = nullptr;
    EXPECT_TRUE(saved().empty()) << "the sheet still holds the application";
    setCell(excel.sheet, 2, 1, Variant("still written"));
    // Dropping the last reference is what writes the file, including the cell put after the
    // application reference was gone.
    excel.sheet = nullptr;

    const auto files = saved();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(test::readXlsx(out() / files[0]),
              (ReadCells{{{1, 1}, {'s', "before the failure"}}, {{2, 1}, {'s', "still written"}}}));
}

TEST_F(ExcelTest, EveryWorkbookGetsAFileOfItsOwn)
{
    Excel excel;
    const auto second = excel.addBook("c:\\test.xls");
    // Only the base name of the template is used for the file: the directory and the .xls
    // extension are dropped, for a Windows path as well as for one with forward slashes.
    const auto other = excel.addBook("/home/user/Ведомость.xls");
    const auto secondSheet = DispatchOf(second->Invoke("ActiveSheet", kGet, {}));
    const auto otherSheet = DispatchOf(other->Invoke("ActiveSheet", kGet, {}));
    setCell(excel.sheet, 1, 1, Variant("one"));
    setCell(secondSheet, 1, 1, Variant("two"));
    setCell(otherSheet, 1, 1, Variant("three"));
    excel.app->Invoke("Quit", kMethod, {});

    const auto files = saved();
    ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
    std::string time;
    for (const auto& file : files) {
        std::smatch name;
        // The pattern has no room for a counter, so "-2" names don't match and the time is taken
        // from the first "test" file, wherever it stands in the list.
        if (std::regex_match(file, name, std::regex(R"(test-(\d{8}-\d{6})\.xlsx)")))
            time = name[1].str();
    }
    ASSERT_FALSE(time.empty()) << ::testing::PrintToString(files);

    // Saved together, so they share the time and the same name gets a counter.
    const std::map<std::string, std::string> contents = {{"test-" + time + ".xlsx", "one"},
                                                         {"test-" + time + "-2.xlsx", "two"},
                                                         {"Ведомость-" + time + ".xlsx", "three"}};
    for (const auto& [file, text] : contents) {
        SCOPED_TRACE(file);
        EXPECT_EQ(test::readXlsx(out() / file), (ReadCells{{{1, 1}, {'s', text}}}));
    }
}

TEST_F(ExcelTest, RunningTwiceWritesASecondFileAndKeepsTheFirst)
{
    for (const char* text : {"first run", "second run"}) {
        Excel excel;
        setCell(excel.sheet, 1, 1, Variant(text));
        excel.app->Invoke("Quit", kMethod, {});
    }
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    // The runs may fall in the same second or not, so the second name may or may not carry a
    // counter. Comparing the contents as a set holds in both cases.
    std::set<std::string> texts;
    for (const auto& file : files)
        texts.insert(test::readXlsx(out() / file)[{1, 1}].value);
    EXPECT_EQ(texts, (std::set<std::string>{"first run", "second run"}));
}

TEST_F(ExcelTest, WithoutKorvelSheetsTheDocumentsFolderIsUsedAndCreated)
{
    // The base folder has to come from HOME alone. XDG_CONFIG_HOME is cleared too, since it could
    // lead to a user's own setting for the documents folder. The home directory used here has no
    // Documents folder prepared by this test.
    env_.set("KORVEL_SHEETS", std::nullopt);
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    {
        Excel excel;
        setCell(excel.sheet, 1, 1, Variant("в документы"));
        excel.app->Invoke("Quit", kMethod, {});
    }
    const auto files = test::filesIn(dir_ / "home" / "Documents");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(test::readXlsx(dir_ / "home" / "Documents" / files[0]), (ReadCells{{{1, 1}, {'s', "в документы"}}}));
}

TEST_F(ExcelTest, QuitThatCannotSaveFailsAndLosesNothing)
{
    // A path below a regular file can't be created by any user, root included, whereas a folder
    // without write permission would not stop root. The temporary stream closes the file at the
    // end of the statement.
    std::ofstream(dir_ / "plain-file") << "not a folder";
    const fs::path blocked = dir_ / "plain-file" / "sheets";
    env_.set("KORVEL_SHEETS", blocked.string());

    Excel excel;
    setCell(excel.sheet, 1, 1, Variant("kept"));
    try {
        excel.app->Invoke("Quit", kMethod, {});
        FAIL() << "Quit saved into " << blocked;
    } catch (const OleError& e) {
        // The message has to name the folder that failed, so a user can tell where the save was
        // attempted.
        EXPECT_THAT(e.description(), HasSubstr(blocked.string()));
    }
    // The application is still running, so the workbook is saved at release.
    env_.set("KORVEL_SHEETS", out().string());
    // The failed Quit must leave the application open with its cells. The variable now points to a
    // usable folder, so the release saves there, which also shows that the folder is looked up at
    // save time.
    excel.releaseAll();
    const auto files = saved();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(test::readXlsx(out() / files[0]), (ReadCells{{{1, 1}, {'s', "kept"}}}));
}

TEST_F(ExcelTest, MembersAnswerLateBoundCallsInAnyLetterCase)
{
    const ComPtr<IDispatchObject> app = CreateOleObject("excel.APPLICATION");
    // A late-bound caller can't tell a property read from a method call without arguments, so it
    // passes both flags. The same combination has to reach Workbooks and ActiveSheet, which are
    // properties, and Quit, which is a method.
    const InvokeKind lateBound = kMethod | kGet;
    const auto books = DispatchOf(app->Invoke("workbooks", lateBound, {}));
    const auto book = DispatchOf(books->Invoke("ADD", kMethod, {}));
    const auto sheet = DispatchOf(book->Invoke("activesheet", lateBound, {}));
    // Indexes arrive as doubles here and as integers in the read below; whole doubles have to
    // address the same cell. Add was called without a template, which is why the file name starts
    // with "Book".
    sheet->Invoke("cells", kPut, {Variant(2.0), Variant(3.0), Variant("x")});
    EXPECT_EQ(sheet->Invoke("CELLS", lateBound, {Variant(int32_t(2)), Variant(int32_t(3))}), Variant("x"));
    app->Invoke("quit", lateBound, {});

    const auto files = saved();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(Book-\d{8}-\d{6}\.xlsx)"))) << files[0];
}

TEST(CreateOleObject, RefusesEveryOtherIdentifierNamingIt)
{
    for (const char* progId : {"Word.Application", "Excel", "Excel.Application.16", "", "Korvel.AX_Object"}) {
        SCOPED_TRACE(progId);
        try {
            CreateOleObject(progId);
            ADD_FAILURE() << "created";
        } catch (const OleError& e) {
            EXPECT_EQ(e.status(), DispatchStatus::InvalidClassString);
            // The quotes are part of the search, so "Excel" can't be satisfied by a message that
            // merely mentions Excel.Application.
            EXPECT_THAT(e.description(), HasSubstr("\"" + std::string(progId) + "\""));
        }
    }
}

TEST(DispatchOf, RefusesValuesThatAreNoAutomationObject)
{
    // The last value does hold an object type but a null pointer. It has to be refused here as
    // well, because callers use the result of DispatchOf without a check.
    for (const Variant& value : {Variant(), Variant("Excel.Application"), Variant(1.0), Variant(ComPtr<IUnknown>())}) {
        SCOPED_TRACE(value.debugString());
        try {
            DispatchOf(value);
            ADD_FAILURE() << "accepted";
        } catch (const OleError& e) {
            EXPECT_EQ(e.status(), DISP_E_TYPEMISMATCH);
        }
    }
}

TEST_F(ExcelTest, FailingCallsNameWhatWasWrong)
{
    struct Case {
        const char* name;
        std::function<void(Excel&)> call;
        HRESULT status;
        std::string mentions;
    };
    const Args none;
    // Index errors come in two kinds: an index of the wrong type, such as the text "1", is a type
    // mismatch, while a number outside the sheet or with a fraction, such as 1.5, is a bad index
    // and isn't rounded. The limits are tested one past the end, with row 1048577 and column
    // 16385. Text is checked for valid UTF-8, and 0xC0 0xAF is refused because it encodes a
    // one-byte character in two bytes.
    const std::vector<Case> cases = {
        {"unknown member of the application", [&](Excel& x) { x.app->Invoke("Visible", kGet, none); },
         DispatchStatus::UnknownName, "\"Visible\""},
        {"unknown member of the workbooks", [&](Excel& x) { x.books->Invoke("Open", kMethod, none); },
         DispatchStatus::UnknownName, "\"Open\""},
        {"unknown member of a workbook", [&](Excel& x) { x.book->Invoke("SaveAs", kMethod, none); },
         DispatchStatus::UnknownName, "\"SaveAs\""},
        {"unknown member of a worksheet", [&](Excel& x) { x.sheet->Invoke("Range", kGet, none); },
         DispatchStatus::UnknownName, "\"Range\""},
        {"writing a read-only property", [&](Excel& x) { x.app->Invoke("Workbooks", kPut, {Variant(1.0)}); },
         DispatchStatus::MemberNotFound, "Workbooks"},
        {"reading a method", [&](Excel& x) { x.app->Invoke("Quit", kGet, none); },
         DispatchStatus::MemberNotFound, "Quit"},
        {"calling a property put-only kind on Add", [&](Excel& x) { x.books->Invoke("Add", kPut, {Variant("a")}); },
         DispatchStatus::MemberNotFound, "Add"},
        {"argument to Workbooks", [&](Excel& x) { x.app->Invoke("Workbooks", kGet, {Variant(1.0)}); },
         DispatchStatus::BadParamCount, "Workbooks"},
        {"two templates", [&](Excel& x) { x.books->Invoke("Add", kMethod, {Variant("a"), Variant("b")}); },
         DispatchStatus::BadParamCount, "Add"},
        {"template that is no text", [&](Excel& x) { x.books->Invoke("Add", kMethod, {Variant(int32_t(42))}); },
         DISP_E_TYPEMISMATCH, "42"},
        {"cell put without value", [&](Excel& x) { x.sheet->Invoke("Cells", kPut, {Variant(1.0), Variant(1.0)}); },
         DispatchStatus::BadParamCount, "Cells"},
        {"cell get with one index", [&](Excel& x) { x.sheet->Invoke("Cells", kGet, {Variant(1.0)}); },
         DispatchStatus::BadParamCount, "Cells"},
        {"row zero", [&](Excel& x) { setCell(x.sheet, 0, 1, Variant("v")); }, DISP_E_BADINDEX, "row"},
        {"row as text", [&](Excel& x) { x.sheet->Invoke("Cells", kPut, {Variant("1"), Variant(1.0), Variant("v")}); },
         DISP_E_TYPEMISMATCH, "row"},
        {"row past the sheet", [&](Excel& x) { setCell(x.sheet, 1048577, 1, Variant("v")); }, DISP_E_BADINDEX,
         "row"},
        {"fractional row", [&](Excel& x) { x.sheet->Invoke("Cells", kPut, {Variant(1.5), Variant(1.0), Variant("v")}); },
         DISP_E_BADINDEX, "row"},
        {"column past the sheet", [&](Excel& x) { setCell(x.sheet, 1, 16385, Variant("v")); }, DISP_E_BADINDEX,
         "column"},
        {"negative column on read", [&](Excel& x) { cell(x.sheet, 1, -1); }, DISP_E_BADINDEX, "column"},
        {"object as value", [&](Excel& x) { setCell(x.sheet, 2, 3, Variant(ComPtr<IUnknown>(x.book))); },
         DISP_E_TYPEMISMATCH, "Cells(2, 3)"},
        {"not a number", [&](Excel& x) { setCell(x.sheet, 1, 1, Variant(std::nan(""))); }, DISP_E_TYPEMISMATCH,
         "Cells(1, 1)"},
        {"infinity", [&](Excel& x) { setCell(x.sheet, 1, 1, Variant(std::numeric_limits<double>::infinity())); },
         DISP_E_TYPEMISMATCH, "Cells(1, 1)"},
        {"broken UTF-8", [&](Excel& x) { setCell(x.sheet, 4, 1, Variant("bad \xff text")); }, DISP_E_TYPEMISMATCH,
         "UTF-8"},
        {"truncated UTF-8", [&](Excel& x) { setCell(x.sheet, 4, 1, Variant("end \xd0")); }, DISP_E_TYPEMISMATCH,
         "UTF-8"},
        {"overlong UTF-8", [&](Excel& x) { setCell(x.sheet, 4, 1, Variant("\xc0\xaf")); }, DISP_E_TYPEMISMATCH,
         "UTF-8"},
        {"text longer than a cell holds", [&](Excel& x) { setCell(x.sheet, 5, 1, Variant(std::string(32768, 'x'))); },
         E_INVALIDARG, "32768"},
        {"sheet after quit",
         [&](Excel& x) {
             // The sheet reference outlives Quit. Using it afterwards has to give a disconnected
             // error, not write into a workbook that is already closed. Nothing was put before
             // Quit, so no file appears here either.
             x.app->Invoke("Quit", kMethod, none);
             setCell(x.sheet, 1, 1, Variant("late"));
         },
         RPC_E_DISCONNECTED, "Worksheet.Cells"},
        {"quit twice",
         [&](Excel& x) {
             x.app->Invoke("Quit", kMethod, none);
             x.app->Invoke("Quit", kMethod, none);
         },
         RPC_E_DISCONNECTED, "Application.Quit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new set of objects for each row, because some rows quit the application. It's released
        // at the end of the pass, when any cell that a failing call had left behind would be saved
        // and caught by the check after the loop.
        Excel excel;
        try {
            c.call(excel);
            ADD_FAILURE() << "no error";
        } catch (const OleError& e) {
            EXPECT_EQ(e.status(), c.status) << e.what();
            EXPECT_THAT(e.description(), HasSubstr(c.mentions));
            EXPECT_EQ(e.source(), "Excel.Application");
        }
    }
    EXPECT_TRUE(saved().empty()) << "no failing call leaves a value behind";
}

TEST_F(ExcelTest, TextAtTheCellLimitIsKept)
{
    // 32767 characters, counted as characters, not bytes.
    std::string longest;
    // "ж" takes two bytes in UTF-8, so the text is 65534 bytes long. A limit counted in bytes
    // would refuse or shorten it; one more character would be over the limit, as the 32768 row
    // above shows.
    for (int i = 0; i < 32767; ++i)
        longest += "ж";
    Excel excel;
    setCell(excel.sheet, 1, 1, Variant(longest));
    excel.app->Invoke("Quit", kMethod, {});
    const auto files = saved();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ((test::readXlsx(out() / files[0])[{1, 1}].value), longest);
}

} // namespace
} // namespace korvel
