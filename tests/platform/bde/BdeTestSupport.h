#pragma once
// Temporary folders with copies of the sample tables, and file snapshots.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// A folder of its own for one test, removed at its end.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "korvel-bde-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

    // Copies every file of a sample family (same base name, any case).
    void copyFamily(const std::string& base) const
    {
        for (const auto& e : fs::directory_iterator(samplesDir())) {
            const std::string n = e.path().filename().string();
            if (lowerName(e.path().stem().string()) == lowerName(base)) {
                fs::copy_file(e.path(), path_ / n);
                fs::permissions(path_ / n, fs::perms::owner_read | fs::perms::owner_write);
            }
        }
    }

    // Every file's bytes, to show that nothing changed.
    std::map<std::string, std::vector<char>> snapshot() const
    {
        std::map<std::string, std::vector<char>> s;
        for (const auto& e : fs::directory_iterator(path_))
            s[e.path().filename().string()] = readBytes(e.path());
        return s;
    }

private:
    fs::path path_;
};

} // namespace korvel::test
