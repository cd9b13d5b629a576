#pragma once
// Field values as the data sets show and take them. Internal to platform/bde.

#include "CodePage.h"
#include "Family.h"

#include <optional>
#include <string>
#include <string_view>

namespace korvel::paradox {

char RegionalSeparator();

// The text of a field: numbers in the general number format, dates as
// DD.MM.YYYY, memos from the table's .MB file.
std::string fieldText(const Family& fam, const Field& f, std::string_view row, const CodePage& cp,
                      char separator);
// A numeric field's value (nullopt for blank and for other types).
std::optional<double> fieldNumber(const Field& f, std::string_view value);
// As a number: numeric fields, and dates and times as day counts from 30 Dec 1899.
std::optional<double> fieldFloat(const Field& f, std::string_view value);

// A number text with the given decimal separator; nullopt when it is none.
std::optional<double> parseNumberText(std::string_view text, char separator);

// Converts text to the field's stored bytes; returns an error text (without
// the field's name) when the text does not fit the field.
std::string encodeFieldText(const Field& f, const std::string& text, const CodePage& cp, char separator,
                            std::string& out);
// A number as a key value of the field: the number itself, or its text for
// an Alpha field. False when the value has no form in the field.
bool encodeNumberKey(const Field& f, double value, const CodePage& cp, char separator, std::string& out);

} // namespace korvel::paradox
