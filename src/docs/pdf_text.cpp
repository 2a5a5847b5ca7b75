#include "docs/pdf_text.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <mutex>

#include "common/isolated.hpp"

namespace nusk::docs {

namespace {

constexpr std::size_t MAX_TEXT_BYTES = 64u << 20;

// Poppler reports damaged files on standard error by default; the caller gets our message.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(
      once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// In the child: the page count, a line feed, then the pages' text.
std::expected<std::string, std::string> extract(std::string_view bytes, std::size_t first,
                                                std::size_t last, std::size_t max_bytes) {
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) return std::unexpected(std::string("Could not open the PDF document"));
  if (document->is_locked()) return std::unexpected(std::string("The PDF document is encrypted"));
  const auto count = static_cast<std::size_t>(std::max(document->pages(), 0));
  std::string out = std::to_string(count) + "\n";
  const std::size_t start = out.size();
  for (std::size_t page = std::max<std::size_t>(first, 1); page <= std::min(last, count); ++page) {
    if (out.size() - start > max_bytes) break;
    if (page > std::max<std::size_t>(first, 1)) out += '\f';
    std::unique_ptr<poppler::page> p(document->create_page(static_cast<int>(page - 1)));
    if (!p) continue;
    auto utf8 = p->text().to_utf8();
    std::string text(utf8.begin(), utf8.end());
    if (!text.empty() && text.back() == '\f') text.pop_back();  // poppler ends each page with one
    out += text;
  }
  return out;
}

}  // namespace

std::expected<PdfPages, std::string> pdf_pages(std::string_view bytes, std::size_t first,
                                               std::size_t last, std::size_t max_bytes) {
  quiet_poppler();  // before the fork, so the child finds it done
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string("The PDF document is too large"));
  }
  max_bytes = std::min(max_bytes, MAX_TEXT_BYTES);
  IsolationLimits limits;
  // A page may bring a whole text at once: room for one beyond the bound.
  limits.max_output = 2 * max_bytes + 64;
  auto reply = run_isolated(limits, [&] { return extract(bytes, first, last, max_bytes); });
  if (!reply) return std::unexpected(reply.error());
  PdfPages pages;
  const auto line = reply->find('\n');
  std::from_chars(reply->data(), reply->data() + std::min(line, reply->size()), pages.count);
  if (line != std::string::npos) pages.text = reply->substr(line + 1);
  return pages;
}

std::expected<std::string, std::string> pdf_text(std::string_view bytes, std::size_t max_bytes) {
  auto pages = pdf_pages(bytes, 1, SIZE_MAX, max_bytes);
  if (!pages) return std::unexpected(pages.error());
  return std::move(pages->text);
}

}  // namespace nusk::docs
