#include "docs/pdf_text.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

namespace nusk::docs {

namespace {

// Poppler reports damaged files on standard error by default; the caller gets our message.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(
      once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

std::expected<std::string, std::string> pdf_text(std::string_view bytes, std::size_t max_bytes) {
  quiet_poppler();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string("The PDF document is too large"));
  }
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) return std::unexpected(std::string("Could not open the PDF document"));
  if (document->is_locked()) return std::unexpected(std::string("The PDF document is encrypted"));
  std::string out;
  const int pages = document->pages();
  for (int i = 0; i < pages && out.size() <= max_bytes; ++i) {
    if (i > 0) out += '\f';
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) continue;
    auto utf8 = page->text().to_utf8();
    std::string text(utf8.begin(), utf8.end());
    if (!text.empty() && text.back() == '\f') text.pop_back();  // poppler ends each page with one
    out += text;
  }
  return out;
}

}  // namespace nusk::docs
