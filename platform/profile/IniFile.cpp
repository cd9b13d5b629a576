/*
 * Looks up one value by section and key in an INI-style text file and hands it back as UTF-8.
 * ReadString runs the whole path on each call: path() settles where the file is, readFile loads it
 * in one piece, decodeFileText brings it to UTF-8 and findValue scans the lines. Decoding has to
 * come first, because name comparison and the length limit work on UTF-8 code points. Failures
 * travel as empty optionals and end as the caller's default. Between calls only the code page
 * table and the character-type locale are kept, both built on first use.
 */
#include "IniFile.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <fcntl.h>
#include <iconv.h>
#include <locale.h>
#include <optional>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>

namespace korvel {

namespace {

// Counted in code points by cutToMaxChars, so a value in Cyrillic letters can take twice as many
// bytes.
constexpr std::size_t kMaxValueChars = 2047;

// An unreadable file gives nullopt, while an empty one gives an empty string. A read error halfway
// drops the part already read, so a truncated text is not searched as if it were whole.
std::optional<std::string> readFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    struct stat st {};
    // The size is just a hint that saves reallocations; the loop reads until end of file whatever
    // fstat reported.
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

// Length of the UTF-8 sequence starting at s[i], 0 when it is not a valid
// one (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    std::size_t length;
    char32_t min;
    if (b < 0x80)
        return 1;
    if ((b & 0xE0) == 0xC0) {
        length = 2;
        // The smallest code point that needs this many bytes; a lower result is an overlong form.
        // C1 81 decodes to 0x41, which is below 0x80, so it is refused.
        min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // Refuses a sequence cut off by the end of the text and keeps byte(i + k) inside the view.
    if (i + length > s.size())
        return 0;
    char32_t c = b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return length;
}

bool isValidUtf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8SequenceLength(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// Windows-1251 to UTF-8 through a table of the upper half, made once with
// iconv: opening a converter for every read would cost more than the read.
// A byte the code page leaves undefined (0x98) becomes U+FFFD rather than
// ending the text.
const std::array<std::string, 128>& cp1251UpperHalf()
{
    static const std::array<std::string, 128> table = [] {
        std::array<std::string, 128> t;
        iconv_t cd = iconv_open("UTF-8", "CP1251");
        for (int b = 0x80; b <= 0xFF; ++b) {
            std::string& out = t[b - 0x80];
            out = "\xEF\xBF\xBD";
            if (cd == reinterpret_cast<iconv_t>(-1))
                continue;
            char in = static_cast<char>(b);
            char buf[8];
            char* src = &in;
            std::size_t srcLeft = 1;
            char* dst = buf;
            std::size_t dstLeft = sizeof buf;
            if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1))
                out.assign(buf, sizeof buf - dstLeft);
            // Puts the converter back in its initial state, so a byte that failed cannot affect
            // the next one.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
        if (cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd);
        return t;
    }();
    return table;
}

std::string cp1251ToUtf8(std::string_view in)
{
    const auto& upper = cp1251UpperHalf();
    std::string out;
    out.reserve(in.size() * 2);
    for (char c : in) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            out += c;
        else
            out += upper[b - 0x80];
    }
    return out;
}

// The encoding is decided for the whole text at once: a single invalid UTF-8 sequence makes all of
// it Windows-1251. Pure ASCII passes as UTF-8, which gives the same result either way.
std::string decodeFileText(std::string raw)
{
    if (!isValidUtf8(raw))
        return cp1251ToUtf8(raw);
    // A byte order mark left in place would stand before the '[' of a first-line section header,
    // and findValue would not see that section.
    if (raw.starts_with("\xEF\xBB\xBF"))
        raw.erase(0, 3);
    return raw;
}

// Requires i < s.size(). An invalid byte is returned as its own value and skipped alone, so i
// grows on every call and the loops over it end.
char32_t decodeAt(std::string_view s, std::size_t& i)
{
    const std::size_t n = utf8SequenceLength(s, i);
    const auto b = static_cast<unsigned char>(s[i]);
    if (n <= 1) {
        ++i;
        return b;
    }
    char32_t c = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return c;
}

locale_t unicodeCType()
{
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return loc;
}

char32_t foldCase(char32_t c)
{
    if (const locale_t loc = unicodeCType())
        return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    // Without a Unicode C locale: ASCII and the basic Cyrillic capitals.
    if (c >= 'A' && c <= 'Z')
        return c + 0x20;
    // The two ranges lie at different distances from their small letters: 0x410 becomes 0x430, but
    // 0x401 becomes 0x451.
    if (c >= 0x410 && c <= 0x42F)
        return c + 0x20;
    if (c >= 0x400 && c <= 0x40F)
        return c + 0x50;
    return c;
}

// Byte lengths are not compared up front, since a letter and its other case may differ in encoded
// length. Both names must run out together, so a prefix does not match.
bool sameName(std::string_view a, std::string_view b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (foldCase(decodeAt(a, i)) != foldCase(decodeAt(b, j)))
            return false;
    }
    return i == a.size() && j == b.size();
}

std::string_view trimBlanks(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// Strips one matching pair of quotes. A lone quote character has size 1 and stays, as do quotes
// that differ.
std::string_view unquote(std::string_view v)
{
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

std::string cutToMaxChars(std::string_view v)
{
    std::size_t i = 0;
    for (std::size_t chars = 0; i < v.size() && chars < kMaxValueChars; ++chars)
        decodeAt(v, i);
    return std::string(v.substr(0, i));
}

// The value of `key` in the first section named `section`, if any.
std::optional<std::string> findValue(std::string_view text, const std::string& section,
                                     const std::string& key)
{
    bool inSection = false;
    bool sectionSeen = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trimBlanks(text.substr(pos, end - pos));
        // With CRLF line ends the next pass starts at the LF and sees an empty line, which matches
        // nothing.
        pos = end + 1;

        if (line.starts_with('[')) {
            // The wanted section ends at the next header, so a later section of the same name is
            // not searched.
            if (sectionSeen)
                return std::nullopt;
            const auto close = line.find(']');
            // For "[Main]" the bracket is at 5 and substr(1, 4) gives "Main"; without a closing
            // bracket the rest of the line is the name.
            const std::string_view name = trimBlanks(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            inSection = sameName(name, section);
            sectionSeen = inSection;
            continue;
        }
        if (!inSection)
            continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        // The first matching key wins. Blanks are trimmed before the quotes come off, so blanks
        // inside quotes survive.
        if (sameName(trimBlanks(line.substr(0, equals)), key))
            return cutToMaxChars(unquote(trimBlanks(line.substr(equals + 1))));
    }
    return std::nullopt;
}

} // namespace

IniFile::IniFile(std::string fileName) : fileName_(std::move(fileName)) {}

std::string IniFile::path() const
{
    if (fileName_.find('/') != std::string::npos)
        return fileName_;
    std::string dir = WindowsDirectory();
    if (!dir.ends_with('/'))
        dir += '/';
    return dir + fileName_;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const
{
    try {
        const std::optional<std::string> raw = readFile(path());
        if (!raw)
            return defaultValue;
        const std::string text = decodeFileText(*raw);
        if (std::optional<std::string> value = findValue(text, section, key))
            return *value;
    } catch (...) {
        // A settings read never fails; whatever went wrong, the default stands.
    }
    return defaultValue;
}

std::string WindowsDirectory()
{
    const char* dir = std::getenv("WINDIR");
    // An empty WINDIR counts as unset.
    return dir && *dir ? dir : "/etc";
}

} // namespace korvel
