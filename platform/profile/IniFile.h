#pragma once

#include <string>

namespace korvel {

// Private-profile reading of one settings file. Holds nothing but the file
// name: every read goes to the file afresh, and nothing is ever written.
class IniFile {
public:
    // A name without a directory is looked up in WindowsDirectory().
    explicit IniFile(std::string fileName);

    const std::string& fileName() const { return fileName_; }
    std::string path() const;

    // The value as UTF-8 text, at most 2047 characters; `defaultValue` for a
    // missing file, section or key. Never throws.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;

private:
    std::string fileName_;
};

// $WINDIR when set, else /etc.
std::string WindowsDirectory();

} // namespace korvel
