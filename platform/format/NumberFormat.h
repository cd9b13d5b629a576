#pragma once

#include <string>

namespace korvel {

// The general number format: 15 significant digits, no trailing zeros, fixed
// notation for 1E-4 <= |v| < 1E15, "E" notation otherwise, INF/NAN with sign.
std::string FormatGeneral(double value, char decimalSeparator);

// Fixed-point text with exactly two decimals after rounding to at most
// `precision` significant digits; the general format's scientific notation
// (at that precision) once the integer part needs more than `precision` digits.
std::string FormatTwoDecimals(double value, char decimalSeparator, int precision = 12);

// The area text of a statement: two decimals at precision 20, the general
// format from 1E18 on.
std::string FormatAreaText(double value, char decimalSeparator);

// The decimal separator of the user's regional settings (LC_NUMERIC), a
// period when there is none.
char RegionalDecimalSeparator();

} // namespace korvel
