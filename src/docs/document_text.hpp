// A document's plain text, by the lower-cased extension of its name: Word documents (docx),
// workbooks (xlsx, xls, ods), PDF, HTML (htm, html) and, for anything else, UTF-8 text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace nusk::docs {

// The extension after the last "." of the final component, lower-cased (full Unicode); "" when
// the name has no ".", only a leading one, or is "..".
std::string lowered_extension(const std::filesystem::path& path);

// The text of the file at `path` (canonical, a regular file), or the error text: the system's
// message, "Not a valid DOCX: ...", "Could not extract text from DOCX", "Spreadsheet error: ...",
// "PDF extraction error: ..." or "Cannot read file as text: ...".
std::expected<std::string, std::string> extract_document_text(const std::filesystem::path& path);

// The text runs of a Word document's body XML, a line feed where a paragraph ends.
std::string docx_body_text(std::string_view xml);

}  // namespace nusk::docs
