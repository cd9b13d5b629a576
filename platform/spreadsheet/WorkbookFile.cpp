/*
 * Decides where workbooks go and what they are called, and writes a cell map to disk as an .xlsx
 * file. The folder comes from KORVEL_SHEETS, or else from the user's documents folder, found
 * through the XDG settings and the home folder. SaveWorkbook writes a temporary file, flushes it,
 * and then renames it to the first free time-stamped name, so an existing file is not replaced.
 * Problems that stop a save are thrown as OleError; failures in flushing and cleaning up are
 * ignored.
 */
#include "WorkbookFile.h"

#include "OleError.h"

#include <xlsxwriter.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace korvel {

namespace fs = std::filesystem;

namespace {

// Unset and empty variables both come back as "", so callers need a single test.
std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

fs::path homeDirectory()
{
    std::string home = env("HOME");
    if (home.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
            home = pw->pw_dir;
    }
    if (home.empty())
        throw OleError("Cannot find the home folder: HOME is not set", E_FAIL);
    return home;
}

// One shell assignment's value: double-quoted with backslash escapes, or bare.
std::string shellValue(std::string_view text)
{
    std::string value;
    if (!text.empty() && text.front() == '"') {
        for (size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\' && i + 1 < text.size())
                ++i;
            value += text[i];
        }
    } else {
        value = text.substr(0, text.find_first_of(" \t\r"));
    }
    return value;
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs; empty when it is not set there or
// its value is neither absolute nor under $HOME, which the file format forbids.
fs::path documentsFromUserDirs(const fs::path& home)
{
    const std::string configHome = env("XDG_CONFIG_HOME");
    const fs::path file = (configHome.empty() ? home / ".config" : fs::path(configHome)) / "user-dirs.dirs";
    std::ifstream in(file);
    const std::string_view key = "XDG_DOCUMENTS_DIR=";
    fs::path found;
    for (std::string line; std::getline(in, line);) {
        std::string_view rest = line;
        // On a blank line find_first_not_of gives npos; the minimum turns that into the line's
        // length, since removing more than the view holds is undefined.
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        if (!rest.starts_with(key))
            continue;
        // "$HOME/" is six characters, so "$HOME/Docs" yields "Docs" below the home folder. A
        // relative value matches no branch and leaves an earlier assignment in force.
        const std::string value = shellValue(rest.substr(key.size()));
        // The last assignment wins, as when the file is sourced.
        if (value == "$HOME" || value == "$HOME/")
            found = home;
        else if (value.starts_with("$HOME/"))
            found = home / value.substr(6);
        else if (value.starts_with("/"))
            found = value;
    }
    return found;
}

// Called while another exception is being handled. The error_code form of remove does not report
// failure by throwing, which would replace the error the caller should see.
void removeQuietly(const fs::path& file)
{
    std::error_code ignored;
    fs::remove(file, ignored);
}

// Best effort: a path that cannot be opened or flushed does not fail the save.
void syncPath(const fs::path& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

lxw_error writeCell(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t column, const Variant& value)
{
    switch (value.kind()) {
    case Variant::Kind::Text:
        return worksheet_write_string(sheet, row, column, value.text().c_str(), nullptr);
    case Variant::Kind::Double:
    case Variant::Kind::Int32:
        return worksheet_write_number(sheet, row, column, value.toDouble(), nullptr);
    case Variant::Kind::Bool:
        return worksheet_write_boolean(sheet, row, column, value.toBool() != 0, nullptr);
    case Variant::Kind::Empty:
    // Worksheet::put stores neither kind; if one came in through another caller, its cell would
    // just stay blank.
    case Variant::Kind::Object:
        break;
    }
    return LXW_NO_ERROR;
}

void writeXlsx(const fs::path& file, const CellMap& cells)
{
    lxw_workbook* workbook = workbook_new(file.c_str());
    if (!workbook)
        throw OleError("Cannot start the workbook \"" + file.string() + "\"", E_FAIL);
    lxw_error error = LXW_NO_ERROR;
    if (lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr)) {
        for (const auto& [at, value] : cells) {
            // Cells are numbered from 1 in the map and from 0 in the library, so (1, 1) is written
            // at (0, 0).
            error = writeCell(sheet, static_cast<lxw_row_t>(at.first - 1),
                              static_cast<lxw_col_t>(at.second - 1), value);
            if (error != LXW_NO_ERROR)
                break;
        }
    } else {
        error = LXW_ERROR_MEMORY_MALLOC_FAILED;
    }
    // Closing also frees the workbook, so it happens whatever failed before.
    const lxw_error closed = workbook_close(workbook);
    // The first error is kept, because it tells more than a later one from closing. Closing is
    // also what produces the file, so its result counts even when all cells were accepted.
    if (error == LXW_NO_ERROR)
        error = closed;
    if (error != LXW_NO_ERROR)
        throw OleError("Cannot write the workbook \"" + file.string() + "\": " + lxw_strerror(error), E_FAIL);
}

// Local time as eight digits, a hyphen and six digits: 15 characters, well within the buffer.
std::string timeStamp(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// Gives `from` the name `to` unless `to` exists. False when it does.
bool renameNoReplace(const fs::path& from, const fs::path& to)
{
    // The kernel checks and renames in one step, so another process cannot take the name in
    // between, as it could after a separate existence test.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without the flag: a hard link refuses to replace too.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            // The file briefly has both names, and the final one already refers to the complete
            // contents.
            return true;
        }
        if (errno == EEXIST)
            return false;
    }
    throw OleError("Cannot save the workbook as \"" + to.string() + "\": " + std::strerror(errno), E_FAIL);
}

} // namespace

fs::path DocumentsDirectory()
{
    const fs::path home = homeDirectory();
    fs::path documents = documentsFromUserDirs(home);
    return documents.empty() ? home / "Documents" : documents;
}

// When KORVEL_SHEETS is set the home folder is not looked up, so saving works even without HOME.
fs::path SheetsDirectory()
{
    const std::string sheets = env("KORVEL_SHEETS");
    return sheets.empty() ? DocumentsDirectory() : fs::path(sheets);
}

// Both slash styles end the folder part, and only the last extension goes: "C:\Forms\act.v2.xlt"
// gives "act.v2". The result has no '/' and is not empty, as SaveWorkbook demands.
std::string TemplateBaseName(const std::string& templateName)
{
    std::string name = templateName.substr(templateName.find_last_of("\\/") + 1);
    // A dot in first place does not start an extension: ".xls" keeps its letters here and becomes
    // "xls" below.
    if (const size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0)
        name.erase(dot);
    // A leading dot would hide the file from the user.
    name.erase(0, name.find_first_not_of('.'));
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '_';
    }
    return name.empty() ? "Book" : name;
}

fs::path SaveWorkbook(const fs::path& directory, const std::string& baseName, const CellMap& cells,
                      std::time_t when)
{
    // A slash would lead the file out of the chosen directory.
    if (baseName.empty() || baseName.find('/') != std::string::npos)
        throw OleError("Invalid workbook name \"" + baseName + "\"", E_INVALIDARG);

    std::error_code failed;
    fs::create_directories(directory, failed);
    if (failed)
        throw OleError("Cannot create the folder for workbooks \"" + directory.string() + "\": " + failed.message(),
                       E_FAIL);

    // Written beside its final place and renamed, so that a crash never
    // leaves a half-written workbook under a workbook's name.
    std::string temp = (directory / ("." + baseName + "-XXXXXX")).string();
    // mkstemp writes the generated name over the X's in temp, and the name is then used to write
    // the file. Being in the target directory, it can be renamed without crossing file systems.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        throw OleError("Cannot create a file in \"" + directory.string() + "\": " + std::strerror(errno), E_FAIL);
    ::close(fd);

    try {
        writeXlsx(temp, cells);
        // Flushed before the rename, so that after a power loss the final name does not point to
        // contents that never reached the disk. The directory is flushed afterwards to keep the
        // new name itself.
        syncPath(temp, O_RDONLY);
        const std::string stem = baseName + "-" + timeStamp(when);
        // The first try has no number, the next ones end in -2, -3 and so on up to -9999. A taken
        // name moves on to the next; any other failure throws from renameNoReplace.
        for (int n = 1; n < 10000; ++n) {
            const fs::path target = directory / (stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".xlsx");
            if (renameNoReplace(temp, target)) {
                syncPath(directory, O_RDONLY | O_DIRECTORY);
                return target;
            }
        }
        throw OleError("Cannot save the workbook: every name \"" + stem + "-N.xlsx\" in \"" +
                           directory.string() + "\" is taken",
                       E_FAIL);
    } catch (...) {
        removeQuietly(temp);
        throw;
    }
}

} // namespace korvel
