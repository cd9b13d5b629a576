/*
 * Checks how the base name and the folder of a workbook are chosen, and how it is saved without
 * replacing another file. The folder tests point HOME and the related variables into a scratch
 * folder, so the user's own settings play no part. The saving tests use a fixed time and time
 * zone, which makes the file names predictable, and read results back with the helpers of
 * SheetFiles.h. Both fixtures call the SetUp of SheetTest before making their own changes.
 */
#include "WorkbookFile.h"

#include "OleError.h"
#include "SheetFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::ReadCells;
using ::testing::HasSubstr;

TEST(TemplateBaseName, KeepsTheBaseNameOfWindowsAndLinuxPaths)
{
    struct Case {
        const char* templateName;
        const char* base;
    };
    // The cut is at the last dot, so archive.tar.xls keeps archive.tar, and a leading dot is
    // dropped. In c:\.xls the only dot is the leading one, hence xls and not Book. Names with
    // nothing left fall back to Book. The \t in the last row is a real tab, expected back as an
    // underscore.
    const std::vector<Case> cases = {
        {"c:\\test.xls", "test"},
        {"C:\\Documents and Settings\\user\\Ведомость.xls", "Ведомость"},
        {"/home/user/report.xlsx", "report"},
        {"d:/mixed\\sep/last.xls", "last"},
        {"archive.tar.xls", "archive.tar"},
        {"no-extension", "no-extension"},
        {"..\\..\\up.xls", "up"},
        {".hidden.xls", "hidden"},
        {"c:\\", "Book"},
        {"", "Book"},
        {"..", "Book"},
        {"c:\\.xls", "xls"},
        {"tab\there.xls", "tab_here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.templateName);
        EXPECT_EQ(TemplateBaseName(c.templateName), c.base);
    }
}

class SheetsDirectoryTest : public test::SheetTest {
protected:
    void SetUp() override
    {
        SheetTest::SetUp();
        // The base SetUp has just set this variable, which would take precedence over the folder
        // lookup under test.
        env_.set("KORVEL_SHEETS", std::nullopt);
        env_.set("HOME", home().string());
        env_.set("XDG_CONFIG_HOME", std::nullopt);
    }
    fs::path home() const { return dir_ / "home"; }

    void writeUserDirs(const fs::path& configDir, const std::string& text)
    {
        fs::create_directories(configDir);
        std::ofstream(configDir / "user-dirs.dirs") << text;
    }
};

TEST_F(SheetsDirectoryTest, DocumentsFolderFollowsUserDirs)
{
    struct Case {
        const char* name;
        std::optional<std::string> userDirs; // none: no file
        std::string expected;                // "~" stands for $HOME
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "~/Documents"},
        {"written by xdg-user-dirs-update",
         "# This file is written by xdg-user-dirs-update\n"
         "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/Документы\"\n",
         "~/Документы"},
        {"absolute path", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
        {"unquoted value", "XDG_DOCUMENTS_DIR=$HOME/Docs\n", "~/Docs"},
        {"indented line", "   XDG_DOCUMENTS_DIR=\"$HOME/Indented\"\n", "~/Indented"},
        {"escaped quote", "XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", "~/My \"Docs\""},
        {"home itself", "XDG_DOCUMENTS_DIR=\"$HOME\"\n", "~"},
        {"relative path is not allowed", "XDG_DOCUMENTS_DIR=\"docs\"\n", "~/Documents"},
        {"other variable that starts alike", "XDG_DOCUMENTS_DIRX=\"/nope\"\n", "~/Documents"},
        {"commented out", "# XDG_DOCUMENTS_DIR=\"/srv/old\"\n", "~/Documents"},
        {"last assignment wins", "XDG_DOCUMENTS_DIR=\"/srv/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", "~/b"},
        {"only other folders", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "~/Documents"},
        {"empty value", "XDG_DOCUMENTS_DIR=\"\"\n", "~/Documents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the user-dirs.dirs of the previous case, so that a row without one really has
        // none.
        fs::remove_all(home());
        if (c.userDirs)
            writeUserDirs(home() / ".config", *c.userDirs);
        // The strings are joined directly: "~/b" becomes the home path plus "/b", while operator/
        // with an absolute right side would drop the home path.
        const fs::path expected =
            c.expected.starts_with("~") ? fs::path(home().string() + c.expected.substr(1)) : fs::path(c.expected);
        EXPECT_EQ(DocumentsDirectory(), expected);
        EXPECT_EQ(SheetsDirectory(), expected);
    }
}

TEST_F(SheetsDirectoryTest, ConfigHomeNamesTheFolderOfUserDirs)
{
    // Both files exist with different values, so the result shows which one was read.
    writeUserDirs(home() / ".config", "XDG_DOCUMENTS_DIR=\"$HOME/default-config\"\n");
    writeUserDirs(dir_ / "config", "XDG_DOCUMENTS_DIR=\"$HOME/own-config\"\n");
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    EXPECT_EQ(DocumentsDirectory(), home() / "own-config");
    // This folder does not exist, and the fallback is Documents, not the file under .config.
    env_.set("XDG_CONFIG_HOME", (dir_ / "empty-config").string());
    EXPECT_EQ(DocumentsDirectory(), home() / "Documents");
}

TEST_F(SheetsDirectoryTest, KorvelSheetsComesFirstUnlessEmpty)
{
    writeUserDirs(home() / ".config", "XDG_DOCUMENTS_DIR=\"$HOME/Документы\"\n");
    env_.set("KORVEL_SHEETS", "/var/tmp/statements");
    EXPECT_EQ(SheetsDirectory(), fs::path("/var/tmp/statements"));
    // Set but empty counts as not set, so the lookup goes on to user-dirs.dirs.
    env_.set("KORVEL_SHEETS", "");
    EXPECT_EQ(SheetsDirectory(), home() / "Документы");
}

class SaveWorkbookTest : public test::SheetTest {
protected:
    void SetUp() override
    {
        SheetTest::SetUp();
        // File names carry local time; under UTC, kWhen reads 20261218-140501. The tzset call
        // makes the C library take up the new zone.
        env_.set("TZ", "UTC");
        tzset();
    }
    void TearDown() override
    {
        SheetTest::TearDown();
        tzset();
    }
    fs::path out() const { return dir_ / "out"; }

    // 2026-12-18 14:05:01 UTC.
    static constexpr std::time_t kWhen = 1797602701;
    const CellMap cells_{{{1, 1}, Variant("строка")}};
};

TEST_F(SaveWorkbookTest, NamesCarryTheTimeAndACounterAndNeverReplaceAFile)
{
    fs::create_directories(out());
    // Occupies the second name, so the saves must step from no counter straight to -3.
    std::ofstream(out() / "test-20261218-140501-2.xlsx") << "someone else's";

    const std::vector<std::string> expected = {
        "test-20261218-140501.xlsx",
        "test-20261218-140501-3.xlsx", // -2 is taken
        "test-20261218-140501-4.xlsx",
    };
    for (const std::string& name : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(SaveWorkbook(out(), "test", cells_, kWhen), out() / name);
        EXPECT_EQ(test::readXlsx(out() / name), (ReadCells{{{1, 1}, {'s', "строка"}}}));
    }
    std::ostringstream kept;
    kept << std::ifstream(out() / "test-20261218-140501-2.xlsx").rdbuf();
    EXPECT_EQ(kept.str(), "someone else's");
    // filesIn sorts by character and '-' comes before '.', so the name without a counter is last.
    EXPECT_EQ(test::filesIn(out()),
              (std::vector<std::string>{"test-20261218-140501-2.xlsx", "test-20261218-140501-3.xlsx",
                                        "test-20261218-140501-4.xlsx", "test-20261218-140501.xlsx"}))
        << "no temporary file is left behind";
}

TEST_F(SaveWorkbookTest, MissingFoldersAreCreated)
{
    const fs::path nested = out() / "a" / "b";
    EXPECT_EQ(SaveWorkbook(nested, "Book", cells_, kWhen), nested / "Book-20261218-140501.xlsx");
}

TEST_F(SaveWorkbookTest, FailuresNameTheFolderOrTheName)
{
    std::ofstream(dir_ / "plain-file") << "x";
    fs::create_directories(out() / "read-only");
    // Read and execute without write: the folder can still be listed, but no file can be created
    // in it.
    fs::permissions(out() / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    const bool root = ::geteuid() == 0; // root writes into read-only folders

    struct Case {
        const char* name;
        fs::path folder;
        std::string base;
        HRESULT status;
        std::string mentions;
    };
    // The first folder cannot be created because its parent is a regular file. A slash in the base
    // name would lead into a subfolder, and the empty name must show up in the message as a pair
    // of quotes.
    std::vector<Case> cases = {
        {"folder below a file", dir_ / "plain-file" / "sub", "test", E_FAIL, (dir_ / "plain-file").string()},
        {"base name with a slash", out(), "a/b", E_INVALIDARG, "a/b"},
        {"empty base name", out(), "", E_INVALIDARG, "\"\""},
    };
    if (!root)
        cases.push_back({"read-only folder", out() / "read-only", "test", E_FAIL, (out() / "read-only").string()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            SaveWorkbook(c.folder, c.base, cells_, kWhen);
            // Reached only when nothing was thrown; the failure is recorded and the next case
            // still runs.
            ADD_FAILURE() << "saved";
        } catch (const OleError& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_THAT(e.description(), HasSubstr(c.mentions));
        }
    }
    // The read-only folder is itself inside out(), but filesIn lists only regular files, so empty
    // means that no workbook or temporary file remained.
    EXPECT_TRUE(test::filesIn(out()).empty());
    EXPECT_TRUE(test::filesIn(out() / "read-only").empty());
    fs::permissions(out() / "read-only", fs::perms::owner_all);
}

} // namespace
} // namespace korvel
