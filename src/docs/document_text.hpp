// A document's plain text, by the lower-cased extension of its name: Word documents (docx),
// workbooks (xlsx, xls, ods), PDF, HTML (htm, html) and, for anything else, UTF-8 text.
//
// The documents are read from bytes already in memory (the caller reads the file once,
// through the descriptor it checked). Each reader stops once its text has passed `max_bytes`,
// so a small file that declares a huge text costs no more than the text that is kept.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nusk::docs {

// The extension after the last "." of the final component, lower-cased (full Unicode); "" when
// the name has no ".", only a leading one, or is "..".
std::string lowered_extension(const std::filesystem::path& path);

// The text of the document in `bytes` read as `extension` says, or the error text: "Not a
// valid DOCX: ...", "Could not extract text from DOCX", "Spreadsheet error: ...", "PDF
// extraction error: ...", "Cannot read file as text: ..." or the reader's message. A text
// longer than `max_bytes` ends somewhere after them (possibly inside a character).
std::expected<std::string, std::string> extract_document_text(std::string_view bytes,
                                                              const std::string& extension,
                                                              std::size_t max_bytes);

// The text runs of a Word document's body XML, a line feed where a paragraph ends; stops once
// the text passes `max_bytes`.
std::string docx_body_text(std::string_view xml, std::size_t max_bytes = SIZE_MAX);

}  // namespace nusk::docs
