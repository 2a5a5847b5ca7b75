// PDF text extraction (poppler): the text of every page, pages separated by one form feed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace nusk::docs {

// The error is the extractor's message ("Could not open the PDF document", "The PDF document is
// encrypted").
std::expected<std::string, std::string> pdf_text(std::string_view bytes);

}  // namespace nusk::docs
