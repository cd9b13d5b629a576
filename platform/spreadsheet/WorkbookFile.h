#pragma once

#include "Variant.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace korvel {

// The cells of one worksheet, keyed by (row, column), both from 1. Values are
// text, numbers or booleans; an empty cell is absent.
using CellMap = std::map<std::pair<int32_t, int32_t>, Variant>;

// Where workbooks are saved: $KORVEL_SHEETS when set, else DocumentsDirectory().
std::filesystem::path SheetsDirectory();

// The user's documents folder as xdg-user-dir finds it: XDG_DOCUMENTS_DIR in
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else $HOME/Documents.
std::filesystem::path DocumentsDirectory();

// The name a workbook made from `templateName` is saved under: the template's
// base name without its extension, whichever separator ('\' or '/') the path
// uses; "Book" when nothing usable is left.
std::string TemplateBaseName(const std::string& templateName);

// Writes `cells` as an .xlsx file into `directory` (created if missing) under
// "<baseName>-YYYYMMDD-HHMMSS.xlsx" at the local time `when`, or with "-2",
// "-3", ... before the extension when that name is taken; an existing file is
// never replaced. The file appears complete or not at all. Returns its path;
// throws OleError naming the folder or file that failed.
std::filesystem::path SaveWorkbook(const std::filesystem::path& directory, const std::string& baseName,
                                   const CellMap& cells, std::time_t when);

} // namespace korvel
