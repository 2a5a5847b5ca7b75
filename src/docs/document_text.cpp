#include "docs/document_text.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/file_io.hpp"
#include "common/utf8.hpp"
#include "docs/html_text.hpp"
#include "docs/pdf_text.hpp"
#include "docs/spreadsheet.hpp"
#include "docs/zip_archive.hpp"
#include "records/text.hpp"

namespace nusk::docs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t HTML_WIDTH = 120;

std::expected<std::string, std::string> docx_text(const fs::path& path) {
  {
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return std::unexpected(std::string(std::strerror(errno)));
  }
  auto zip = ZipArchive::open(path);
  if (!zip) return std::unexpected("Not a valid DOCX: " + zip.error());
  auto xml = zip->read("word/document.xml");
  if (!xml) return std::unexpected(xml.error());
  std::string text;
  if (*xml) {
    if (!is_valid_utf8(**xml))
      return std::unexpected(std::string("stream did not contain valid UTF-8"));
    text = docx_body_text(**xml);
  }
  if (text.empty()) return std::unexpected(std::string("Could not extract text from DOCX"));
  return text;
}

std::expected<std::string, std::string> spreadsheet_text(const fs::path& path,
                                                         const std::string& extension) {
  auto sheets = read_workbook(path, extension);
  if (!sheets) return std::unexpected("Spreadsheet error: " + sheets.error());
  std::string out;
  for (const auto& sheet : *sheets) {
    if (!sheet.rows) continue;
    out += "## " + sheet.name + "\n";
    for (const auto& row : *sheet.rows) {
      std::vector<std::string> cells;
      spreadsheet_row_to_text(row, cells);
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += '\t';
        out += cells[i];
      }
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

}  // namespace

std::string lowered_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return "";
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return lowercase_text(name.substr(dot + 1));
}

std::string docx_body_text(std::string_view xml) {
  constexpr std::string_view RUN = "<w:t";
  constexpr std::string_view RUN_END = "</w:t>";
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t next = xml.find(RUN, start);
    std::string_view piece =
        xml.substr(start, next == std::string_view::npos ? xml.npos : next - start);
    if (auto open = piece.find('>'); open != std::string_view::npos) {
      if (auto close = piece.find(RUN_END, open); close != std::string_view::npos) {
        out += piece.substr(open + 1, close - open - 1);
      }
    }
    if (piece.find("</w:p>") != std::string_view::npos) out += '\n';
    if (next == std::string_view::npos) break;
    start = next + RUN.size();
  }
  return out;
}

std::expected<std::string, std::string> extract_document_text(const fs::path& path) {
  const std::string extension = lowered_extension(path);
  if (extension == "docx") return docx_text(path);
  if (extension == "xlsx" || extension == "xls" || extension == "ods") {
    return spreadsheet_text(path, extension);
  }
  if (extension == "pdf") {
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto text = pdf_text(*bytes);
    if (!text) return std::unexpected("PDF extraction error: " + text.error());
    return text;
  }
  if (extension == "html" || extension == "htm") {
    auto text = read_utf8_file(path);
    if (!text) return std::unexpected(text.error());
    return html_to_plain_text(*text, HTML_WIDTH);
  }
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected("Cannot read file as text: " + text.error());
  return text;
}

}  // namespace nusk::docs
