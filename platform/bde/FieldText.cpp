/*
 * Turns stored field bytes into text or numbers for display, and turns text or numbers back into
 * stored bytes. fieldText and fieldFloat read, with blanks giving an empty result; long memos are
 * fetched from the table's .MB file at each call. encodeFieldText and encodeNumberKey write, both
 * leaning on the same encoders, and the decimal separator is passed in so that parsing and
 * formatting agree. Damaged memo references and impossible timestamps show as empty text instead
 * of raising an error.
 */
#include "FieldText.h"

#include "NumberFormat.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace korvel::paradox {

namespace {

// 30 Dec 1899, the zero of a TDateTime, as a Paradox day number.
const int32_t kDateTimeZero = daysFromDate({1899, 12, 30});

std::string two(int v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

std::string dateText(int32_t days)
{
    CivilDate d = dateFromDays(days);
    char b[32];
    std::snprintf(b, sizeof b, "%02d.%02d.%04d", d.day, d.month, d.year);
    return b;
}

std::string timeText(long long ms)
{
    // Fractions of a second are dropped: 3661999 ms shows as 01:01:01.
    long long s = ms / 1000;
    return two(int(s / 3600)) + ":" + two(int(s / 60 % 60)) + ":" + two(int(s % 60));
}

std::string memoText(const Family& fam, const Field& f, std::string_view v, const CodePage& cp)
{
    // The last 10 bytes of the field are a reference, of which the first 8 hold a little-endian
    // offset and length. The bytes before it hold the start of the value, so the field must be at
    // least 10 bytes long.
    const size_t inlineLength = f.length - 10;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v.data()) + inlineLength;
    const uint32_t offset = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    const uint32_t length = uint32_t(p[4]) | (uint32_t(p[5]) << 8) | (uint32_t(p[6]) << 16) | (uint32_t(p[7]) << 24);
    std::string bytes;
    // A short value lies entirely in the row: a field of 20 bytes keeps up to 10 there.
    if (length <= inlineLength) {
        bytes.assign(v.data(), length);
    } else {
        std::string mb = findInFolder(fam.folder, baseName(fam.dbPath) + ".mb");
        if (mb.empty())
            return bytes;
        std::vector<uint8_t> file;
        try {
            file = readFile(mb);
        } catch (...) {
            return {};
        }
        // The low byte of the offset selects an entry and the rest is the block's position: 0x1203
        // means block 0x1200, entry 3.
        const size_t block = offset & 0xFFFFFF00u;
        const unsigned index = offset & 0xFF;
        size_t at = 0;
        // Index 0xFF marks a value with a block to itself, its data starting 9 bytes in.
        if (index == 0xFF)
            at = block + 9;
        else {
            // Entries are 5 bytes each from byte 12 of the block, and the first byte counts
            // 16-byte units from the block's start. Entry 3 of block 0x1200 is at 0x121B; a 21
            // there puts the data at 0x1200 + 336.
            const size_t entry = block + 12 + size_t(index) * 5;
            if (entry + 5 > file.size())
                return {};
            at = block + size_t(file[entry]) * 16;
        }
        // Testing at first keeps the subtraction from wrapping, and subtracting avoids a sum that
        // could overflow with a damaged length.
        if (at > file.size() || length > file.size() - at)
            return {};
        bytes.assign(reinterpret_cast<const char*>(file.data()) + at, length);
    }
    // Other types are binary, so their bytes pass through without conversion.
    if (f.type == Memo || f.type == FmtMemo)
        return cp.toUtf8(bytes);
    return bytes;
}

std::string hex(std::string_view v)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (char c : v) {
        s += d[uint8_t(c) >> 4];
        s += d[uint8_t(c) & 15];
    }
    return s;
}

} // namespace

char RegionalSeparator() { return RegionalDecimalSeparator(); }

std::optional<double> fieldNumber(const Field& f, std::string_view v)
{
    switch (f.type) {
    case Short: case Long: case AutoInc: case Number: case Currency: case Bcd:
        return decodeNumber(f.type, v, f.size);
    default:
        return std::nullopt;
    }
}

std::optional<double> fieldFloat(const Field& f, std::string_view v)
{
    if (isBlank(v))
        return std::nullopt;
    switch (f.type) {
    // Dates are stored as day numbers and times as milliseconds: 31 Dec 1899 gives 1 and noon
    // gives 0.5.
    case Date: return double(decodeLong(v)) - kDateTimeZero;
    case Time: return decodeLong(v) / 86400000.0;
    case Timestamp: return *decodeNumber(Timestamp, v, 0) / 86400000.0 - kDateTimeZero;
    case Logical: return decodeNumber(Logical, v, 0);
    default: return fieldNumber(f, v);
    }
}

std::string fieldText(const Family& fam, const Field& f, std::string_view row, const CodePage& cp, char sep)
{
    std::string_view v = row.substr(f.offset, f.length);
    if (f.type == Alpha) {
        // A value that fills the field has no terminating zero, so the whole width is taken then.
        size_t n = v.find('\0');
        return cp.toUtf8(v.substr(0, n == std::string_view::npos ? v.size() : n));
    }
    if (isBlank(v))
        return {};
    switch (f.type) {
    case Short: case Long: case AutoInc: {
        auto d = decodeNumber(f.type, v, 0);
        return std::to_string((long long)*d);
    }
    case Number: case Currency: case Bcd: {
        auto d = decodeNumber(f.type, v, f.size);
        return d ? FormatGeneral(*d, sep) : std::string();
    }
    case Date: return dateText(decodeLong(v));
    case Time: return timeText(decodeLong(v));
    case Timestamp: {
        double ms = *decodeNumber(Timestamp, v, 0);
        // Beyond the days a date field can hold the value is damage, not a time.
        if (!std::isfinite(ms) || std::fabs(ms) > 86400000.0 * 2147483647.0)
            return {};
        long long whole = (long long)std::floor(ms);
        long long days = whole / 86400000;
        long long rest = whole % 86400000;
        // Division rounds toward zero, so times before day 0 need a correction: -1 ms gives day 0
        // and rest -1, which becomes day -1 and 86399999, or 23:59:59.
        if (rest < 0) {
            rest += 86400000;
            --days;
        }
        return dateText(int32_t(days)) + " " + timeText(rest);
    }
    // The top bit marks the value as not blank; the other bits hold it, so 0x81 is True and 0x80
    // False.
    case Logical: return (uint8_t(v[0]) & 0x7F) ? "True" : "False";
    case Memo: case FmtMemo: case Blob: case Ole: case Graphic: return memoText(fam, f, v, cp);
    case Bytes: return hex(v);
    default: return {};
    }
}

std::optional<double> parseNumberText(std::string_view text, char separator)
{
    size_t b = text.find_first_not_of(' ');
    size_t e = text.find_last_not_of(' ');
    if (b == std::string_view::npos)
        return std::nullopt;
    std::string t(text.substr(b, e - b + 1));
    // from_chars does not accept a leading plus.
    if (!t.empty() && t[0] == '+')
        t.erase(0, 1);
    for (char& c : t) {
        // With ',' as separator "1,5" reads as 1.5, while "1.5" is refused, so a thousands point
        // cannot pass for a decimal one.
        if (c == separator)
            c = '.';
        else if (c == '.' && separator != '.')
            return std::nullopt;
    }
    // Keeps out words such as "inf" and "nan", which from_chars would accept.
    for (char c : t)
        if (!(std::isdigit(uint8_t(c)) || c == '.' || c == '-' || c == 'e' || c == 'E'))
            return std::nullopt;
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be consumed: "1-2" stops after the 1 and is refused.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::string encodeFieldText(const Field& f, const std::string& text, const CodePage& cp, char sep,
                            std::string& out)
{
    // All zero bytes is the blank value, and also the padding for Alpha text shorter than the
    // field. An empty return value means success.
    out.assign(f.length, '\0');
    if (f.type == Alpha) {
        auto bytes = cp.fromUtf8(text);
        if (!bytes)
            return "'" + text + "' has characters outside code page " + std::to_string(cp.number());
        // The limit counts bytes in the code page, not UTF-8 bytes: a letter of two UTF-8 bytes
        // may need just one here.
        if (bytes->size() > f.length)
            return "'" + text + "' is longer than " + std::to_string(f.length) + " characters";
        std::memcpy(out.data(), bytes->data(), bytes->size());
        return {};
    }
    // Alpha has already returned, so text of spaces is stored as typed there and means blank for
    // the other types.
    if (text.find_first_not_of(' ') == std::string::npos)
        return {};  // blank
    switch (f.type) {
    case Number: case Currency: {
        auto d = parseNumberText(text, sep);
        if (!d)
            return "'" + text + "' is not a valid floating point value";
        out = encodeDouble(*d);
        return {};
    }
    case Short: case Long: {
        auto d = parseNumberText(text, sep);
        if (!d || *d != std::floor(*d))
            return "'" + text + "' is not a valid integer value";
        // The limits are symmetric: -32767 is accepted for Short and -32768 refused.
        const double lim = f.type == Short ? 32767 : 2147483647.0;
        if (*d > lim || *d < -lim)
            return "'" + text + "' is out of range";
        out = f.type == Short ? encodeShort(int16_t(*d)) : encodeLong(int32_t(*d));
        return {};
    }
    case Date: {
        int d = 0, m = 0, y = 0;
        char tail = 0;
        // The trailing %c catches leftovers: "1.2.2000x" converts four items, not three.
        if (std::sscanf(text.c_str(), "%d.%d.%d%c", &d, &m, &y, &tail) != 3 || m < 1 || m > 12 || d < 1
            || d > 31 || y < 1 || y > 9999)
            return "'" + text + "' is not a valid date";
        int32_t days = daysFromDate({y, m, d});
        // Converting back catches days the month lacks: 31.04 passes the range checks above but
        // cannot come back as day 31.
        if (dateFromDays(days).day != d)
            return "'" + text + "' is not a valid date";
        out = encodeLong(days);
        return {};
    }
    case Logical: {
        if (text == "True" || text == "true" || text == "T")
            out = std::string(1, char(0x81));
        else if (text == "False" || text == "false" || text == "F")
            out = std::string(1, char(0x80));
        else
            return "'" + text + "' is not a valid boolean value";
        return {};
    }
    default:
        return std::string("fields of type ") + typeName(f.type) + " cannot be written";
    }
}

bool encodeNumberKey(const Field& f, double value, const CodePage& cp, char sep, std::string& out)
{
    switch (f.type) {
    case Number: case Currency:
        out = encodeDouble(value);
        return true;
    case Short: case Long: case AutoInc:
        // Fractions, NaN and values out of range are turned away before the casts below, which
        // could not represent them. AutoInc is accepted as a key, though encodeFieldText refuses
        // to write one.
        if (value != std::floor(value) || std::fabs(value) > (f.type == Short ? 32767 : 2147483647.0))
            return false;
        out = f.type == Short ? encodeShort(int16_t(value)) : encodeLong(int32_t(value));
        return true;
    case Alpha:
        // The key is matched as text, so the number is formatted just as fieldText would show it
        // with this separator.
        return encodeFieldText(f, FormatGeneral(value, sep), cp, sep, out).empty();
    default:
        return false;
    }
}

} // namespace korvel::paradox
