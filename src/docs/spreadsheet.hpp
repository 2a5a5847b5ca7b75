// Reading workbooks: XLSX and ODS (zip archives of XML, through libzip and pugixml) and XLS
// (freexl). A sheet is its used range: from the first to the last row and column that hold a
// value, one cell per column.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/text.hpp"

namespace nusk::docs {

using SheetRows = std::vector<std::vector<SpreadsheetCell>>;

struct Sheet {
  std::string name;
  std::optional<SheetRows> rows;  // none when the sheet could not be read
};

// A used range larger than this many cells is not read (the sheet counts as unreadable), so a
// few cells far apart cannot make us allocate without bound.
inline constexpr std::size_t MAX_SHEET_CELLS = 1u << 20;

// The sheets in workbook order. `extension` ("xlsx", "xls", "ods") picks the format. The error
// is the reader's message.
std::expected<std::vector<Sheet>, std::string> read_workbook(const std::filesystem::path& path,
                                                             const std::string& extension);

}  // namespace nusk::docs
