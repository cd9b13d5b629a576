#include "NumberFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <langinfo.h>
#include <locale.h>

namespace korvel {

namespace {

// A finite non-zero magnitude as 0.d1d2...dn times 10^exponent, d1 != 0 and
// no trailing zeros; count == 0 means zero.
struct Decimal {
    char digits[24];
    int count = 0;
    int exponent = 0;
};

Decimal parseScientific(const char* p, const char* end)
{
    Decimal d;
    d.digits[d.count++] = *p++;
    if (*p == '.') {
        for (++p; *p != 'e'; ++p)
            d.digits[d.count++] = *p;
    }
    ++p; // 'e'
    const bool negativeExponent = *p++ == '-';
    int exponent = 0;
    for (; p < end; ++p)
        exponent = exponent * 10 + (*p - '0');
    d.exponent = (negativeExponent ? -exponent : exponent) + 1;
    while (d.count > 0 && d.digits[d.count - 1] == '0')
        --d.count;
    return d;
}

// The magnitude's digits, ready to be cut to `keep` digits by roundTo: the
// shortest form that reads back as the same double when it has no more than
// `keep` digits (for a normal double and keep <= 15 that is exactly the
// rounded value), otherwise twenty digits of the exact binary value, so that
// the rounding is the value's own and only true ties go away from zero.
Decimal toDecimal(double magnitude, int keep)
{
    if (magnitude == 0)
        return {};
    char buf[48];
    if (keep <= 15 && magnitude >= std::numeric_limits<double>::min()) {
        const auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
        Decimal d = parseScientific(buf, r.ptr);
        if (d.count <= keep)
            return d;
    }
    const auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, 19);
    return parseScientific(buf, r.ptr);
}

// Twelve (or `precision`) significant digits and two decimals, whichever keeps
// fewer digits.
int twoDecimalKeep(int exponent, int precision)
{
    return std::min(precision, exponent + 2);
}

// Keeps at most `keep` leading digits, rounding half away from zero.
void roundTo(Decimal& d, int keep)
{
    if (keep >= d.count)
        return;
    if (keep < 0) {
        d.count = 0;
        return;
    }
    const bool up = d.digits[keep] >= '5';
    d.count = keep;
    if (up) {
        int i = keep - 1;
        while (i >= 0 && d.digits[i] == '9')
            --i;
        if (i < 0) {
            d.digits[0] = '1';
            d.count = 1;
            ++d.exponent;
            return;
        }
        ++d.digits[i];
        d.count = i + 1;
    }
    while (d.count > 0 && d.digits[d.count - 1] == '0')
        --d.count;
}

// Appends the integer part and, when digits remain or `minDecimals` asks for
// them, the separator and the fraction filled up to `minDecimals`.
char* writeFixed(char* out, const Decimal& d, char separator, int minDecimals)
{
    int decimals = 0;
    if (d.exponent >= 1) {
        for (int i = 0; i < d.exponent; ++i)
            *out++ = i < d.count ? d.digits[i] : '0';
        if (d.count > d.exponent || minDecimals > 0) {
            *out++ = separator;
            for (int i = d.exponent; i < d.count; ++i, ++decimals)
                *out++ = d.digits[i];
        }
    } else {
        *out++ = '0';
        if (d.count > 0 || minDecimals > 0) {
            *out++ = separator;
            for (int i = 0; i < -d.exponent && d.count > 0; ++i, ++decimals)
                *out++ = '0';
            for (int i = 0; i < d.count; ++i, ++decimals)
                *out++ = d.digits[i];
        }
    }
    for (; decimals < minDecimals; ++decimals)
        *out++ = '0';
    return out;
}

char* writeScientific(char* out, const Decimal& d, char separator)
{
    *out++ = d.digits[0];
    if (d.count > 1) {
        *out++ = separator;
        std::memcpy(out, d.digits + 1, d.count - 1);
        out += d.count - 1;
    }
    *out++ = 'E';
    const int power = d.exponent - 1;
    if (power < 0)
        *out++ = '-';
    return std::to_chars(out, out + 8, power < 0 ? -power : power).ptr;
}

// INF and NAN carry the sign bit; nullptr for a finite value.
const char* nonFinite(double value)
{
    if (std::isnan(value))
        return std::signbit(value) ? "-NAN" : "NAN";
    if (std::isinf(value))
        return value < 0 ? "-INF" : "INF";
    return nullptr;
}

std::string general(double value, char separator, int precision)
{
    if (const char* text = nonFinite(value))
        return text;
    Decimal d = toDecimal(std::fabs(value), precision);
    roundTo(d, precision);
    if (d.count == 0)
        return "0";
    char buf[64];
    char* out = buf;
    if (value < 0)
        *out++ = '-';
    if (d.exponent >= -3 && d.exponent <= 15)
        out = writeFixed(out, d, separator, 0);
    else
        out = writeScientific(out, d, separator);
    return std::string(buf, out);
}

} // namespace

std::string FormatGeneral(double value, char decimalSeparator)
{
    return general(value, decimalSeparator, 15);
}

std::string FormatTwoDecimals(double value, char decimalSeparator, int precision)
{
    if (const char* text = nonFinite(value))
        return text;
    const double magnitude = std::fabs(value);
    // The exponent is the same in both forms of toDecimal, so a first look at
    // the shortest one tells how many digits to keep.
    Decimal d = toDecimal(magnitude, 15);
    const int keep = twoDecimalKeep(d.exponent, precision);
    if (d.count > keep || keep > 15)
        d = toDecimal(magnitude, keep);
    roundTo(d, twoDecimalKeep(d.exponent, precision));
    char buf[64];
    char* out = buf;
    if (d.count == 0) {
        out = writeFixed(out, d, decimalSeparator, 2);
        return std::string(buf, out);
    }
    if (value < 0)
        *out++ = '-';
    if (d.exponent > precision)
        out = writeScientific(out, d, decimalSeparator);
    else
        out = writeFixed(out, d, decimalSeparator, 2);
    return std::string(buf, out);
}

std::string FormatAreaText(double value, char decimalSeparator)
{
    if (!std::isfinite(value) || std::fabs(value) >= 1e18)
        return FormatGeneral(value, decimalSeparator);
    return FormatTwoDecimals(value, decimalSeparator, 20);
}

char RegionalDecimalSeparator()
{
    // An empty name makes glibc take LC_ALL, LC_NUMERIC and LANG in their
    // usual order, without touching the process's own locale.
    locale_t numeric = newlocale(LC_NUMERIC_MASK, "", locale_t(0));
    if (numeric == locale_t(0))
        return '.';
    const char* radix = nl_langinfo_l(RADIXCHAR, numeric);
    // A multibyte separator cannot be one char; such a locale gets the period.
    const char separator = radix && radix[0] && static_cast<unsigned char>(radix[0]) < 0x80
                               ? radix[0]
                               : '.';
    freelocale(numeric);
    return separator;
}

} // namespace korvel
