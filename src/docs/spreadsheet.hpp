// Reading workbooks into text: XLSX and ODS (zip archives of XML, read as event streams) and
// XLS (freexl). A sheet is its used range: from the first to the last row and column that
// hold a value, one cell per column.
//
// Every reader goes through a sheet twice, once for its used range and once for its rows, and
// writes into a TextBudget: repeated rows and columns are never copied out, and reading stops
// as soon as the budget is full, so the cost follows the text that is kept, not the cells a
// file declares.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "docs/sheet_text.hpp"

namespace nusk::docs {

// Writes the sheets of the workbook in `bytes`. `extension` ("xlsx", "xls", "ods") picks the
// format. A sheet that cannot be read is passed over, without a heading; the error is the
// reader's message when the workbook itself cannot be opened.
std::expected<void, std::string> workbook_text(std::string_view bytes, const std::string& extension,
                                               TextBudget& out);

}  // namespace nusk::docs
