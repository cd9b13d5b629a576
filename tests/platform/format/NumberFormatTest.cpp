/*
 * Checks FormatGeneral, FormatTwoDecimals and FormatAreaText against tables of exact texts. A
 * table normally goes through checkBothSeparators, which formats each value with a period and with
 * a comma and derives the comma text from the period one, so a row states its result once. The
 * table that also varies the precision repeats this scheme in a loop of its own. Together the rows
 * pin where fixed notation gives way to scientific, how ties and binary noise round, and how zero,
 * infinity and NaN are written.
 */
#include "NumberFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvel {
namespace {

struct Case {
    const char* name;
    double value;
    const char* withPeriod; // the expected text under a period separator
};

// Turns every period into a comma, so an expected text may hold no period besides the decimal
// separator. Texts without one, such as "1E15" or "-INF", come back unchanged and so must not
// depend on the separator at all.
std::string withComma(std::string text)
{
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

// Takes a plain pointer to a function of exactly two parameters. A formatter with a further
// parameter, even a defaulted one, needs a wrapper such as twoDecimals.
void checkBothSeparators(const std::vector<Case>& cases, std::string (*format)(double, char))
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format(c.value, '.'), c.withPeriod);
        EXPECT_EQ(format(c.value, ','), withComma(c.withPeriod));
    }
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(GeneralFormat, FixedNotationBetweenTenToMinusFourAndTenToFifteen)
{
    checkBothSeparators(
        {
            {"decimals kept", 1234.5, "1234.5"},
            {"integer without separator", 1500, "1500"},
            {"leading zeros after separator", 0.0015, "0.0015"},
            {"negative", -12.25, "-12.25"},
            {"smallest fixed", 0.0001, "0.0001"},
            {"ten to the fourteen", 1e14, "100000000000000"},
            {"largest fixed integer", 999999999999999, "999999999999999"},
            {"coordinate", 6543210.5, "6543210.5"},
            {"zero", 0, "0"},
            {"negative zero", -0.0, "0"},
            {"one", 1, "1"},
            {"below one", 0.5, "0.5"},
            {"fifteen digits kept", 123456789.012345, "123456789.012345"},
        },
        FormatGeneral);
}

TEST(GeneralFormat, ScientificNotationOutsideFixedRange)
{
    checkBothSeparators(
        {
            {"just below fixed range", 9e-5, "9E-5"},
            {"two digits", 1.5e-7, "1.5E-7"},
            {"ten to the fifteen", 1e15, "1E15"},
            {"large with fraction", 2.75e20, "2.75E20"},
            {"half of ten to minus four", 5e-5, "5E-5"},
            {"ten to minus five", 0.00001, "1E-5"},
            {"negative small", -1.25e-9, "-1.25E-9"},
            {"three digit exponent", 1e300, "1E300"},
            {"largest double", std::numeric_limits<double>::max(), "1.79769313486232E308"},
            {"smallest denormal", std::numeric_limits<double>::denorm_min(), "4.94065645841247E-324"},
        },
        FormatGeneral);
}

// Notation is chosen after rounding to 15 digits, not before: 999999999999999.9 becomes 1E15, and
// 9.999999999999999e-5 becomes the fixed 0.0001. 1000000000000005 is an exact tie on its 16th
// digit; rounding to even would give 1E15, while the expected 1.00000000000001E15 shows rounding
// away from zero. Ties are judged on the stored binary value, so 2.016298964060705e276, stored
// slightly lower, rounds down.
TEST(GeneralFormat, RoundsToFifteenSignificantDigits)
{
    checkBothSeparators(
        {
            {"two thirds", 2.0 / 3.0, "0.666666666666667"},
            {"one third", 1.0 / 3.0, "0.333333333333333"},
            {"binary noise dropped", 0.1 + 0.2, "0.3"},
            {"sixteen digits round up", 1234567890.1234567, "1234567890.12346"},
            {"carry through nines", 0.9999999999999999, "1"},
            {"rounding reaches ten to fifteen", 999999999999999.9, "1E15"},
            {"rounding reaches fixed range", 9.999999999999999e-5, "0.0001"},
            {"seventeen digit integer", 12345678901234567.0, "1.23456789012346E16"},
            {"exact tie rounds away from zero", 1000000000000005.0, "1.00000000000001E15"},
            {"just below a tie in binary rounds down", 2.016298964060705e276, "2.0162989640607E276"},
        },
        FormatGeneral);
}

// Negating a NaN flips only its sign bit, which no comparison can reveal, so "-NAN" requires the
// formatter to look at that bit.
TEST(GeneralFormat, InfinityAndNotANumberWithSign)
{
    checkBothSeparators(
        {
            {"infinity", kInf, "INF"},
            {"negative infinity", -kInf, "-INF"},
            {"not a number", kNan, "NAN"},
            {"negative not a number", -kNan, "-NAN"},
        },
        FormatGeneral);
}

std::string twoDecimals(double value, char separator)
{
    return FormatTwoDecimals(value, separator);
}

// The value is first limited to twelve significant digits, then padded to two decimals.
// 12345678901.26 has eleven integer digits, which leaves one decimal: .26 rounds to .3 and is
// written .30. With twelve integer digits nothing is left, hence .00. A negative value that rounds
// to zero loses its sign.
TEST(TwoDecimalForm, ExactlyTwoDecimalsAtTwelveDigits)
{
    checkBothSeparators(
        {
            {"one decimal filled", 6543210.5, "6543210.50"},
            {"rounded to two decimals", 12.345678, "12.35"},
            {"zero", 0, "0.00"},
            {"integer", 7, "7.00"},
            {"negative", -1234567.25, "-1234567.25"},
            {"half rounds away from zero", 0.125, "0.13"},
            {"below half in binary rounds down", 2.675, "2.67"},
            {"negative half rounds away from zero", -0.125, "-0.13"},
            {"tiny value rounds to zero", 0.004, "0.00"},
            {"tiny negative value rounds to unsigned zero", -0.004, "0.00"},
            {"tiny value rounds up to a cent", 0.005, "0.01"},
            {"carry into new integer digit", 9.999, "10.00"},
            {"twelve digits limit the decimals", 1234567890.123, "1234567890.12"},
            {"twelve digits leave one decimal", 12345678901.26, "12345678901.30"},
            {"twelve integer digits", 123456789012.4, "123456789012.00"},
        },
        twoDecimals);
}

// The digit count is again taken after rounding: 999999999999.7 has twelve integer digits but
// rounds to 1000000000000, which has thirteen and is written 1E12.
TEST(TwoDecimalForm, ScientificOnceIntegerPartNeedsMoreThanTwelveDigits)
{
    checkBothSeparators(
        {
            {"thirteen integer digits", 1234567890123.0, "1.23456789012E12"},
            {"rounding reaches thirteen digits", 999999999999.7, "1E12"},
            {"round power", 1e15, "1E15"},
            {"negative", -2.5e20, "-2.5E20"},
            {"infinity", kInf, "INF"},
            {"not a number", kNan, "NAN"},
        },
        twoDecimals);
}

TEST(TwoDecimalForm, PrecisionArgumentMovesTheFallback)
{
    struct Row {
        const char* name;
        double value;
        int precision;
        const char* expected;
    };
    // A precision of 4 turns 1234.5 into 1235 and still allows fixed notation, padded to 1235.00;
    // 12345 needs five integer digits and becomes 1.235E4.
    const Row rows[] = {
        {"three digits cut decimals", 12.3456, 3, "12.30"},
        {"four digits leave integer", 1234.5, 4, "1235.00"},
        {"five integer digits at four", 12345, 4, "1.235E4"},
        {"fifteen digits keep twelve integer digits", 1234567890123.0, 15, "1234567890123.00"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(FormatTwoDecimals(r.value, '.', r.precision), r.expected);
        EXPECT_EQ(FormatTwoDecimals(r.value, ',', r.precision), withComma(r.expected));
    }
}

// Area text has no twelve-digit limit; the switch to scientific notation comes at 1e18.
// 999999999999999872 is the largest double below that bound, so its row tests the last fixed
// value, with its digits written exactly.
TEST(AreaText, TwoDecimalsUpToTenToEighteen)
{
    checkBothSeparators(
        {
            {"statement area", 1234.5, "1234.50"},
            {"whole area", 7, "7.00"},
            {"rounded area", 0.126, "0.13"},
            {"negative area", -15.5, "-15.50"},
            {"beyond twelve digits stays fixed", 1234567890123.45, "1234567890123.45"},
            {"exact digits of a large area", 999999999999999872.0, "999999999999999872.00"},
            {"ten to eighteen falls back", 1e18, "1E18"},
            {"large falls back", 2.75e20, "2.75E20"},
            {"infinity", kInf, "INF"},
            {"not a number", kNan, "NAN"},
        },
        FormatAreaText);
}

} // namespace
} // namespace korvel
