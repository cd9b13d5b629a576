/*
 * Reads saved workbooks back for the spreadsheet tests by running a separate Python script through
 * the shell. The script's output is parsed line by line into a cell map, with values carried as
 * hex so that spaces and line breaks in a cell cannot split a field. A command that fails adds a
 * test failure and yields an empty map.
 */
#include "SheetFiles.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <sys/wait.h>

namespace korvel::test {

namespace fs = std::filesystem;

namespace {

std::string fromHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string quoted(const std::string& s)
{
    // Inside single quotes the shell takes everything literally except the quote itself, so it's
    // becomes 'it'\''s'.
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

ReadCells readXlsx(const fs::path& file)
{
    const std::string command =
        quoted(KORVEL_PYTHON3) + " " + quoted(KORVEL_XLSX_READER) + " " + quoted(file.string()) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::string output;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << file << " is not a readable workbook:\n" << output;
        return {};
    }
    ReadCells cells;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        int32_t row = 0, column = 0;
        std::string kind, hex;
        // The line "1 2 s 6869" gives row 1, column 2, kind 's' and value "hi"; an empty value
        // leaves hex empty.
        fields >> row >> column >> kind >> hex;
        cells[{row, column}] = ReadCell{kind.empty() ? '?' : kind[0], fromHex(hex)};
    }
    return cells;
}

std::vector<std::string> filesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code missing;
    // With an error code, a missing folder gives no entries instead of throwing.
    for (const auto& entry : fs::directory_iterator(folder, missing))
        if (entry.is_regular_file())
            names.push_back(entry.path().filename().string());
    // Directory order is unspecified, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

void SheetTest::SetUp()
{
    env_.set("KORVEL_SHEETS", (dir_ / "out").string());
}

} // namespace korvel::test
