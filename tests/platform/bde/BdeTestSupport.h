#pragma once
// Temporary folders with copies of the sample tables, file snapshots, and the
// message of a failing operation.

#include "DatabaseError.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace korvel::test {

namespace fs = std::filesystem;

inline fs::path samplesDir() { return fs::path(KORVEL_TESTDATA_DIR) / "bde" / "paradox"; }

inline std::string lowerName(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

inline std::vector<char> readBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const fs::path& p, const std::vector<char>& b)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(b.data(), std::streamsize(b.size()));
}

// What `f` fails with, or "(no error)".
inline std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const DatabaseError& e) {
        return e.what();
    }
    return "(no error)";
}

// A folder of its own for one test, removed at its end.
class TempDir : public ScratchDir {
public:
    TempDir() : ScratchDir("korvel-bde") {}

    // Copies every file of a sample family (same base name, any case).
    void copyFamily(const std::string& base) const
    {
        for (const auto& e : fs::directory_iterator(samplesDir())) {
            const std::string n = e.path().filename().string();
            if (lowerName(e.path().stem().string()) == lowerName(base)) {
                fs::copy_file(e.path(), path() / n);
                fs::permissions(path() / n, fs::perms::owner_read | fs::perms::owner_write);
            }
        }
    }

    // Every file's bytes, to show that nothing changed.
    std::map<std::string, std::vector<char>> snapshot() const
    {
        std::map<std::string, std::vector<char>> s;
        for (const auto& e : fs::directory_iterator(path()))
            s[e.path().filename().string()] = readBytes(e.path());
        return s;
    }
};

} // namespace korvel::test
