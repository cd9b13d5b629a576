#pragma once

// Helpers of the spreadsheet tests: a scratch folder, environment variables
// restored after each test, and the cells of a saved .xlsx read back by an
// independent reader.

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace korvel::test {

struct ReadCell {
    char kind; // 's' text, 'n' number, 'b' boolean
    std::string value;
    bool operator==(const ReadCell&) const = default;
};
using ReadCells = std::map<std::pair<int32_t, int32_t>, ReadCell>;

inline void PrintTo(const ReadCell& c, std::ostream* os) { *os << c.kind << ":'" << c.value << "'"; }

// Every cell of the first worksheet; fails the test when the file is not a
// readable workbook.
ReadCells readXlsx(const std::filesystem::path& file);

// The regular files of `folder`, by name, hidden ones included.
std::vector<std::string> filesIn(const std::filesystem::path& folder);

// A scratch folder `dir_` whose "out" is where workbooks are saved, and
// environment variables restored after the test.
class SheetTest : public ::testing::Test {
protected:
    void SetUp() override;

    ScratchDir scratch_{"korvel-sheets"};
    const std::filesystem::path dir_ = scratch_.path();
    EnvGuard env_;
};

} // namespace korvel::test
