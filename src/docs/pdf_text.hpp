// PDF text extraction (poppler): the text of pages, pages separated by one form feed.
//
// Poppler's own cost on a crafted file is unbounded (a few kilobytes of nested compression or
// millions of glyphs on one page take minutes and hundreds of megabytes, and a damaged file may
// crash it), so each extraction runs in a child process with bounded memory and time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nusk::docs {

struct PdfPages {
  std::size_t count = 0;  // the document's pages
  std::string text;       // the pages asked for, joined by form feeds
};

// Pages `first` to `last` (1-based, cut to the document; none when first is 0 or beyond it),
// taken until the text has passed `max_bytes`. The error is the extractor's message ("Could not
// open the PDF document", "The PDF document is encrypted") or why the extraction did not finish.
std::expected<PdfPages, std::string> pdf_pages(std::string_view bytes, std::size_t first,
                                               std::size_t last, std::size_t max_bytes);

// Every page's text, until the text has passed `max_bytes`.
std::expected<std::string, std::string> pdf_text(std::string_view bytes,
                                                 std::size_t max_bytes = SIZE_MAX);

}  // namespace nusk::docs
