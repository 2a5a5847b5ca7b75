/*
 * Turns the bytes of a document into plain text by choosing a reader from the extension and
 * prefixing that reader's error with the kind of document. Workbooks, PDF and HTML go to their own
 * readers, and everything unknown is taken as UTF-8 text. Word documents are handled here: the
 * body XML is taken out of the zip archive and scanned for text runs without an XML parser.
 */
#include "docs/document_text.hpp"

#include <cstdint>

#include "common/utf8.hpp"
#include "docs/html_text.hpp"
#include "docs/pdf_text.hpp"
#include "docs/spreadsheet.hpp"
#include "docs/zip_archive.hpp"
#include "records/text.hpp"

namespace nusk::docs {

namespace {

constexpr std::size_t HTML_WIDTH = 120;
constexpr const char* NOT_UTF8 = "stream did not contain valid UTF-8";

std::expected<std::string, std::string> docx_text(std::string_view bytes, std::size_t max_bytes) {
  auto zip = ZipArchive::open(bytes);
  if (!zip) return std::unexpected("Not a valid DOCX: " + zip.error());
  auto xml = zip->read("word/document.xml");
  if (!xml) return std::unexpected(xml.error());
  std::string text;
  // Without a body entry the text stays empty and gets the same error as a body that has no text.
  if (*xml) {
    if (!is_valid_utf8(**xml)) return std::unexpected(std::string(NOT_UTF8));
    text = docx_body_text(**xml, max_bytes);
  }
  if (text.empty()) return std::unexpected(std::string("Could not extract text from DOCX"));
  return text;
}

}  // namespace

std::string lowered_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return "";
  auto dot = name.rfind('.');
  // Thus "archive.tar.GZ" gives "gz", while ".docx" gives an empty extension.
  if (dot == std::string::npos || dot == 0) return "";
  return lowercase_text(name.substr(dot + 1));
}

std::string docx_body_text(std::string_view xml, std::size_t max_bytes) {
  constexpr std::string_view RUN = "<w:t";
  constexpr std::string_view RUN_END = "</w:t>";
  std::string out;
  std::size_t start = 0;
  while (out.size() <= max_bytes) {
    std::size_t next = xml.find(RUN, start);
    // Each piece runs from just after one "<w:t" to the next. Longer names such as "<w:tbl" match
    // too, but their piece holds no "</w:t>", so nothing is copied. Entities are not decoded.
    std::string_view piece =
        xml.substr(start, next == std::string_view::npos ? xml.npos : next - start);
    if (auto open = piece.find('>'); open != std::string_view::npos) {
      if (auto close = piece.find(RUN_END, open); close != std::string_view::npos) {
        // With a limit of 10 and 8 bytes kept, at most 3 more are copied, which passes the limit
        // and ends the loop.
        out += piece.substr(open + 1, std::min(close - open - 1, max_bytes + 1 - out.size()));
      }
    }
    // A piece adds one line feed at most, however many paragraphs end in it.
    if (piece.find("</w:p>") != std::string_view::npos) out += '\n';
    if (next == std::string_view::npos) break;
    start = next + RUN.size();
  }
  return out;
}

std::expected<std::string, std::string> extract_document_text(std::string_view bytes,
                                                              const std::string& extension,
                                                              std::size_t max_bytes) {
  // The comparisons are exact, so the extension must already be lower-cased.
  if (extension == "docx") return docx_text(bytes, max_bytes);
  if (extension == "xlsx" || extension == "xls" || extension == "ods") {
    TextBudget out(max_bytes);
    auto read = workbook_text(bytes, extension, out);
    if (!read) return std::unexpected("Spreadsheet error: " + read.error());
    return out.take();
  }
  if (extension == "pdf") {
    auto text = pdf_text(bytes, max_bytes);
    if (!text) return std::unexpected("PDF extraction error: " + text.error());
    return text;
  }
  const bool html = extension == "html" || extension == "htm";
  // The whole input is checked before any HTML parsing.
  if (!is_valid_utf8(bytes)) {
    return std::unexpected(html ? std::string(NOT_UTF8)
                                : "Cannot read file as text: " + std::string(NOT_UTF8));
  }
  if (html) return html_to_plain_text(bytes, HTML_WIDTH, max_bytes);
  return std::string(bytes);
}

}  // namespace nusk::docs
