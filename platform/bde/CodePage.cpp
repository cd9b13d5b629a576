/*
 * Converts text between one code page and UTF-8 through two iconv descriptors, opened together in
 * the constructor and held until destruction. Decoding replaces what it cannot read and carries
 * on, while encoding gives up at the first failure.
 */
#include "CodePage.h"

#include <cerrno>
#include <stdexcept>

namespace korvel::paradox {

// Number 0 selects code page 437.
CodePage::CodePage(unsigned number) : number_(number ? number : 437)
{
    const std::string name = "CP" + std::to_string(number_);
    in_ = iconv_open("UTF-8", name.c_str());
    out_ = iconv_open(name.c_str(), "UTF-8");
    if (in_ == iconv_t(-1) || out_ == iconv_t(-1))
        throw std::runtime_error("Code page " + std::to_string(number_) + " is not supported");
}

CodePage::~CodePage()
{
    if (in_ != iconv_t(-1))
        iconv_close(in_);
    if (out_ != iconv_t(-1))
        iconv_close(out_);
}

std::string CodePage::toUtf8(std::string_view bytes) const
{
    std::string out;
    out.reserve(bytes.size() * 2);
    // The descriptor is shared by successive calls, so it goes back to its initial state before
    // new text.
    iconv(in_, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(bytes.data());
    size_t left = bytes.size();
    char buf[512];
    while (left > 0) {
        char* dst = buf;
        size_t room = sizeof buf;
        size_t r = iconv(in_, &src, &left, &dst, &room);
        out.append(buf, size_t(dst - buf));
        // E2BIG just means buf is full: src and left have advanced and the loop goes on. Other
        // errors cost one input byte, replaced by U+FFFD, so the loop always ends.
        if (r == size_t(-1) && errno != E2BIG) {
            out += "\xEF\xBF\xBD";
            ++src;
            --left;
            iconv(in_, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

std::optional<std::string> CodePage::fromUtf8(std::string_view text) const
{
    std::string out;
    iconv(out_, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(text.data());
    size_t left = text.size();
    char buf[512];
    while (left > 0) {
        char* dst = buf;
        size_t room = sizeof buf;
        size_t r = iconv(out_, &src, &left, &dst, &room);
        out.append(buf, size_t(dst - buf));
        if (r == size_t(-1) && errno != E2BIG)
            return std::nullopt;
    }
    return out;
}

} // namespace korvel::paradox
