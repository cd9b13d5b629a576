#pragma once
// What a test changes in its process and must give back: environment
// variables, the locale variables, the current directory, scratch folders.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvel::test {

// Sets (or, with nullptr, clears) one environment variable for the owner's
// lifetime.
class EnvVar {
public:
    EnvVar(std::string name, const char* value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str()))
            old_ = old;
        set(value);
    }
    ~EnvVar() { set(old_ ? old_->c_str() : nullptr); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    void set(const char* value) const
    {
        if (value)
            setenv(name_.c_str(), value, 1);
        else
            unsetenv(name_.c_str());
    }

    std::string name_;
    std::optional<std::string> old_;
};

// Environment variables set one by one during a test (the same one again,
// too); all of them get their old values back at the owner's end.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard()
    {
        while (!vars_.empty())
            vars_.pop_back(); // newest first, so a twice-set name ends at its first old value
    }

    void set(const char* name, const std::optional<std::string>& value)
    {
        vars_.push_back(std::make_unique<EnvVar>(name, value ? value->c_str() : nullptr));
    }

private:
    std::vector<std::unique_ptr<EnvVar>> vars_;
};

// The locale of the decimal separator for the owner's lifetime: LC_ALL names
// the comma locale ru_RU.UTF-8, which the tests compile into `locales` (the
// build tree has it, the system may not), or "C" with its point.
class DecimalLocale {
public:
    DecimalLocale(const char* locales, bool comma)
        : locpath_("LOCPATH", locales), lcAll_("LC_ALL", comma ? "ru_RU.UTF-8" : "C")
    {
    }

private:
    EnvVar locpath_;
    EnvVar lcAll_;
};

// Puts the current directory back at the owner's end, where the code under
// test may move it; given `dir`, makes that the current directory meanwhile.
class CurrentDir {
public:
    CurrentDir() : old_(std::filesystem::current_path()) {}
    explicit CurrentDir(const std::filesystem::path& dir) : CurrentDir()
    {
        std::filesystem::current_path(dir);
    }
    ~CurrentDir()
    {
        std::error_code failed;
        std::filesystem::current_path(old_, failed);
        EXPECT_FALSE(failed) << "cannot return to " << old_ << ": " << failed.message();
    }
    CurrentDir(const CurrentDir&) = delete;
    CurrentDir& operator=(const CurrentDir&) = delete;

private:
    std::filesystem::path old_;
};

// An empty folder of its own in the temporary directory, removed with all it
// holds at the owner's end.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "korvel-test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a scratch folder " + pattern);
        path_ = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A Windows directory of the test's own: WINDIR names it for the owner's
// lifetime, and its "DB.ini" holds what the test writes (absent until then).
class WindowsDir {
public:
    WindowsDir() : windir_("WINDIR", dir_.path().c_str()) {}

    void writeIni(const std::string& bytes) const
    {
        std::ofstream out(ini(), std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good()) << ini();
    }
    void removeIni() const { std::filesystem::remove(ini()); }
    std::filesystem::path ini() const { return dir_.path() / "DB.ini"; }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    ScratchDir dir_{"korvel-windir"};
    EnvVar windir_;
};

} // namespace korvel::test
