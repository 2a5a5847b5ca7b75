// PDF text extraction (poppler): the text of every page, pages separated by one form feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nusk::docs {

// The error is the extractor's message ("Could not open the PDF document", "The PDF document is
// encrypted"). Pages are taken until the text has passed `max_bytes`; later ones are not read.
std::expected<std::string, std::string> pdf_text(std::string_view bytes,
                                                 std::size_t max_bytes = SIZE_MAX);

}  // namespace nusk::docs
