/*
 * Checks how IniFile finds a settings file and reads single values from it. The SettingsFile tests
 * write exact bytes as the ini file of a test-owned Windows directory and read them back through a
 * new IniFile, mostly with tables of section, key and expected text. They cover name matching,
 * quotes, line ends, the length limit, encodings and defaults, and that a read neither caches,
 * creates nor changes the file. The SettingsLocation test checks only how the path is built from
 * WINDIR and the file name.
 */
#include "IniFile.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace korvel {
namespace {

using test::EnvVar;

namespace fs = std::filesystem;

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper; the
// calling test goes on.
void writeFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// A file that can't be opened yields an empty string, not an error, so callers have to notice that
// case themselves.
std::string readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string repeat(const std::string& piece, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

// Each test gets an empty directory of its own as the Windows directory.
class SettingsFile : public ::testing::Test {
protected:
    void writeSettings(const std::string& bytes) { windows_.writeIni(bytes); }
    // The default is a single space, so an expected " " means the value was not found, while ""
    // means it was found and is empty.
    std::string read(const std::string& section, const std::string& key) const
    {
        return IniFile("DB.ini").ReadString(section, key, " ");
    }

    test::WindowsDir windows_;
};

// The order matters: Orphan has to stand before the first section header, and the second [Values]
// after another section, so that Later is out of reach if only the first section of that name is
// searched.
const char* const kRulesFile =
    "Orphan=before any section\n"
    "[DB]\n"
    "PathName=/srv/data\n"
    "[  Blanks  ]\n"
    "   Spaced   =   value with inner blanks   \n"
    "\tTabbed\t=\tvalue\t\n"
    "[Quotes]\n"
    "Double = \"quoted value\"\n"
    "Single = 'single quoted'\n"
    "InnerBlanks = \"  kept  \"\n"
    "Mismatched = \"half'\n"
    "Lone = \"\n"
    "Middle = a \"b\" c\n"
    "EmptyQuotes = \"\"\n"
    "[Values]\n"
    "Empty=\n"
    "Equals = a=b\n"
    "Semicolon = a ; b\n"
    "Twice = first\n"
    "Twice = second\n"
    "[Участок]\n"
    "Layer = 000100095C18\n"
    "Ёлка = ель\n"
    "[Values]\n"
    "Later = in a second section of the same name\n";

TEST_F(SettingsFile, ReadingRules)
{
    struct Row {
        const char* name;
        const char* section;
        const char* key;
        const char* expected;
    };
    // Names match in any letter case, Cyrillic included. Ё needs a row of its own: the letters А
    // to Я lie 0x20 below their small forms in Unicode, but Ё (U+0401) lies 0x50 below ё (U+0451),
    // so folding by one fixed offset would miss it. Quotes are dropped only as a matching pair
    // around the whole value, and blanks are trimmed before that, which is why "  kept  " keeps
    // its inner ones.
    const Row rows[] = {
        {"exact names", "DB", "PathName", "/srv/data"},
        {"section in other case", "db", "PathName", "/srv/data"},
        {"key in other case", "DB", "PATHNAME", "/srv/data"},
        {"Cyrillic section in other case", "УЧАСТОК", "layer", "000100095C18"},
        {"Cyrillic key with Yo in other case", "участок", "ЁЛКА", "ель"},
        {"blanks around section name dropped", "Blanks", "Spaced", "value with inner blanks"},
        {"tabs around key and value dropped", "Blanks", "Tabbed", "value"},
        {"double quotes dropped", "Quotes", "Double", "quoted value"},
        {"single quotes dropped", "Quotes", "Single", "single quoted"},
        {"blanks inside quotes kept", "Quotes", "InnerBlanks", "  kept  "},
        {"mismatched quotes kept", "Quotes", "Mismatched", "\"half'"},
        {"one quote mark kept", "Quotes", "Lone", "\""},
        {"quotes inside the value kept", "Quotes", "Middle", "a \"b\" c"},
        {"empty quotes give empty text", "Quotes", "EmptyQuotes", ""},
        {"empty value is empty, not the default", "Values", "Empty", ""},
        {"equals sign inside the value", "Values", "Equals", "a=b"},
        {"semicolon inside the value", "Values", "Semicolon", "a ; b"},
        {"first of two equal keys", "Values", "Twice", "first"},
        {"missing section", "Nowhere", "PathName", " "},
        {"missing key", "DB", "TableName", " "},
        {"key outside every section", "DB", "Orphan", " "},
        {"key of another section", "DB", "Layer", " "},
        {"only the first section of a name is read", "Values", "Later", " "},
        {"section name is not a prefix match", "D", "PathName", " "},
    };
    struct LineEnd {
        const char* name;
        const char* eol;
    };
    for (const LineEnd& ending : {LineEnd{"LF", "\n"}, LineEnd{"CRLF", "\r\n"}}) {
        std::string text = kRulesFile;
        for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) {
            text.replace(at, 1, ending.eol);
            // Steps past the whole replacement. The "\n" inside "\r\n" would otherwise be found
            // again and the loop would never end.
            at += std::char_traits<char>::length(ending.eol);
        }
        writeSettings(text);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(ending.name) + ": " + r.name);
            EXPECT_EQ(read(r.section, r.key), r.expected);
        }
    }
}

TEST_F(SettingsFile, ValueCutAt2047Characters)
{
    struct Row {
        const char* name;
        std::string fileBytes;  // one character of the value as stored
        std::string utf8;       // the same character as read
        int stored;
        bool quoted;
        int expected;
    };
    // The limit counts characters, not bytes: 2047 times "ж" is 4094 bytes in UTF-8 but 2047 in
    // Windows-1251, and both have to read back as the same text. In the quoted row the stored
    // value is 2049 characters long with its quotes; cutting before removing them would lose the
    // closing quote and spoil the result.
    const Row rows[] = {
        {"3000 ASCII characters", "x", "x", 3000, false, 2047},
        {"exactly 2047 kept", "x", "x", 2047, false, 2047},
        {"2048 cut by one", "x", "x", 2048, false, 2047},
        {"3000 Cyrillic characters in UTF-8", "ж", "ж", 3000, false, 2047},
        {"3000 Cyrillic characters in Windows-1251", "\xE6", "ж", 3000, false, 2047},
        {"quotes dropped before the cut", "y", "y", 2047, true, 2047},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string value = repeat(r.fileBytes, r.stored);
        writeSettings("[DB]\nLong = " + (r.quoted ? "\"" + value + "\"" : value) + "\n");
        EXPECT_EQ(read("DB", "Long"), repeat(r.utf8, r.expected));
    }
}

TEST_F(SettingsFile, MissingFileGivesTheDefault)
{
    struct Row {
        const char* name;
        const char* fileName;
        const char* defaultValue;
    };
    // A directory in place of the file counts as missing too. The second row uses another default
    // to show that the caller's text is returned, not a fixed space.
    const Row rows[] = {
        {"no DB.ini in the Windows directory", "DB.ini", " "},
        {"another default", "DB.ini", "fallback"},
        {"missing directory", "/nonexistent/korvel/DB.ini", " "},
        {"a directory instead of a file", "/tmp", " "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(IniFile(r.fileName).ReadString("DB", "PathName", r.defaultValue), r.defaultValue);
    }
    EXPECT_FALSE(fs::exists(windows_.ini())) << "a read must not create the file";
}

fs::path programDirectory()
{
    // On Linux this link names the running executable, whatever the current directory or the way
    // the program was started.
    return fs::read_symlink("/proc/self/exe").parent_path();
}

TEST_F(SettingsFile, NeverReadFromProgramOrCurrentDirectory)
{
    const fs::path besideProgram = programDirectory() / "DB.ini";
    writeFile(besideProgram, "[DB]\nPathName=beside the program\n");

    const test::ScratchDir cwd("korvel-cwd");
    writeFile(cwd.path() / "DB.ini", "[DB]\nPathName=current directory\n");
    // The results are kept in strings and checked only at the end, once the current directory is
    // restored and the copy beside the program is removed. That copy lies outside the scratch
    // directories, so this test has to delete it itself.
    std::string withoutWindowsCopy, withWindowsCopy;
    {
        const test::CurrentDir here(cwd.path());
        withoutWindowsCopy = read("DB", "PathName");
        writeSettings("[DB]\nPathName=windows directory\n");
        withWindowsCopy = read("DB", "PathName");
    }
    fs::remove(besideProgram);
    EXPECT_EQ(withoutWindowsCopy, " ");
    EXPECT_EQ(withWindowsCopy, "windows directory");
}

TEST(SettingsLocation, WindowsDirectoryAndPath)
{
    struct Row {
        const char* name;
        const char* windir;
        const char* fileName;
        const char* directory;
        const char* path;
    };
    // An empty WINDIR counts as unset. WindowsDirectory returns the variable as it stands, with a
    // trailing slash if it has one, while the joined path gets no double slash. A file name with
    // any directory part, even a relative one, bypasses the Windows directory.
    const Row rows[] = {
        {"WINDIR unset", nullptr, "DB.ini", "/etc", "/etc/DB.ini"},
        {"WINDIR empty", "", "DB.ini", "/etc", "/etc/DB.ini"},
        {"WINDIR set", "/opt/win", "DB.ini", "/opt/win", "/opt/win/DB.ini"},
        {"WINDIR with trailing slash", "/opt/win/", "DB.ini", "/opt/win/", "/opt/win/DB.ini"},
        {"name with a directory kept", "/opt/win", "/srv/DB.ini", "/opt/win", "/srv/DB.ini"},
        {"relative name with a directory kept", "/opt/win", "conf/DB.ini", "/opt/win", "conf/DB.ini"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const EnvVar windir("WINDIR", r.windir);
        EXPECT_EQ(WindowsDirectory(), r.directory);
        EXPECT_EQ(IniFile(r.fileName).path(), r.path);
    }
}

TEST_F(SettingsFile, EveryReadGoesToTheFile)
{
    // One object is kept across both edits and the removal, so a value cached at construction or
    // at the first read would show up here.
    const IniFile ini("DB.ini");
    writeSettings("[DB]\nPathName=first\n");
    EXPECT_EQ(ini.ReadString("DB", "PathName", " "), "first");
    writeSettings("[DB]\nPathName=edited\n");
    EXPECT_EQ(ini.ReadString("DB", "PathName", " "), "edited");
    windows_.removeIni();
    EXPECT_EQ(ini.ReadString("DB", "PathName", " "), " ");
}

TEST_F(SettingsFile, ReadsLeaveTheFileAsItWas)
{
    const std::string text = "[DB]\nPathName=/srv/data\n";
    writeSettings(text);
    // Taken after the write, so that only the three reads, two of them for missing names, lie
    // between the two times.
    const auto before = fs::last_write_time(windows_.ini());
    read("DB", "PathName");
    read("DB", "Missing");
    read("Missing", "Key");
    EXPECT_EQ(readBytes(windows_.ini()), text);
    EXPECT_EQ(fs::last_write_time(windows_.ini()), before);
}

TEST_F(SettingsFile, Windows1251AndUtf8ReadAlike)
{
    struct Row {
        const char* section;
        const char* key;
        const char* expected;
    };
    const Row rows[] = {
        {"DB", "PathName", "/srv/korvel/data"},
        {"DB", "TableName", "coords.db"},
        {"Участок", "Layer", "000100095C18"},
        {"Участок", "Style", "000100095C1A"},
        {"участок", "название", "Земельный участок"},
        {"Сервитуты", "Layer", "000100095C20"},
        {"СЕРВИТУТЫ", "Style", "стиль сервитута"},
        {"Сервитуты", "Название", " "},
    };
    const std::string utf8 = readBytes(fs::path(KORVEL_TESTDATA_DIR) / "profile/DB-utf8.ini");
    const std::string cp1251 = readBytes(fs::path(KORVEL_TESTDATA_DIR) / "profile/DB-cp1251.ini");
    // Also stops the test if neither fixture could be read, since both strings would then be empty
    // and equal.
    ASSERT_NE(utf8, cp1251) << "fixtures must differ in encoding";
    struct File {
        const char* name;
        std::string bytes;
    };
    // The same rows run on all three forms, so the encoding has to be recognized from the bytes
    // alone. The three-byte mark in the last form must not become part of the first line.
    for (const File& file : {File{"Windows-1251", cp1251}, File{"UTF-8", utf8},
                             File{"UTF-8 with BOM", "\xEF\xBB\xBF" + utf8}}) {
        writeSettings(file.bytes);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(file.name) + ": " + r.section + "/" + r.key);
            EXPECT_EQ(read(r.section, r.key), r.expected);
        }
    }
}

TEST_F(SettingsFile, Windows1251ByteWithoutCharacterBecomesReplacement)
{
    // 0xC0 can't occur in valid UTF-8, so the text has to be taken as Windows-1251. There 0xC0 is
    // "А" and 0xFF is "я", while 0x98 has no character and turns into U+FFFD without disturbing
    // its neighbours.
    writeSettings("[DB]\nName = \xC0\x98\xFF\n");
    EXPECT_EQ(read("DB", "Name"), "А\uFFFDя");
}

} // namespace
} // namespace korvel
