// A knowledge-base document: the first byte picks the reader (workbooks, Word, HTML), the rest
// is the file. The text kept is small, so a document that makes the readers spend more than it
// shows a bound that does not hold. Legacy workbooks go only through the look at their cells
// that comes before freexl (which reads in a child process of its own, see spreadsheet.cpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "docs/document_text.hpp"
#include "docs/xls_guard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const char* const EXTENSIONS[] = {"xlsx", "ods", "xls", "docx", "html"};
  const std::string extension = EXTENSIONS[data[0] % 5];
  if (extension == "xls") {
    (void)nusk::docs::xls_declared_cells(bytes);
  } else {
    (void)nusk::docs::extract_document_text(bytes, extension, 64u << 10);
  }
  return 0;
}
