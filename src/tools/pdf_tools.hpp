// The page-range reading of read_pdf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace nusk::tools {

// "3", "1-5", "3-end" (any case, blanks around the parts) as the first and last page; the error
// is the tool's invalid-range text showing the trimmed value.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> parse_page_range(
    std::string_view pages, std::size_t page_count);

}  // namespace nusk::tools
