// A look inside an XLS file before freexl reads it: freexl sets aside memory for every cell a
// sheet's DIMENSION record declares, so a few kilobytes declaring full sheets would cost
// hundreds of megabytes each. The compound file is walked to its workbook stream and the
// declared cells of all sheets are summed; a file that cannot be walked is refused too, since
// nothing would be known about it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nusk::docs {

// The number of cells the workbook's sheets declare, or why the file cannot be read.
std::expected<std::uint64_t, std::string> xls_declared_cells(std::string_view bytes);

}  // namespace nusk::docs
