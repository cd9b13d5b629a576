#pragma once
// Text of a table's code page to and from UTF-8. Internal to platform/bde.

#include <iconv.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvel::paradox {

class CodePage {
public:
    explicit CodePage(unsigned number);
    ~CodePage();
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;

    unsigned number() const { return number_; }
    // Bytes that do not decode come out as U+FFFD.
    std::string toUtf8(std::string_view bytes) const;
    // nullopt when a character has no place in the code page.
    std::optional<std::string> fromUtf8(std::string_view text) const;

private:
    unsigned number_;
    iconv_t in_ = iconv_t(-1);
    iconv_t out_ = iconv_t(-1);
};

} // namespace korvel::paradox
