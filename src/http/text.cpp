/*
 * Turns a response body into UTF-8 through ICU, taking the source charset from the content type.
 * charset_of extracts the name as written; decode_text uses it only if ICU can open a converter
 * for it, and otherwise stays with UTF-8.
 */
#include "http/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace nusk::http {

std::optional<std::string> charset_of(std::string_view content_type) {
  // Only the search uses the lowered copy. Lowering goes byte by byte, so `at` is also valid in
  // the original, whose letter case is kept.
  std::string lower(content_type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t at = lower.find("charset=");
  if (at == std::string::npos) return std::nullopt;
  // From `Charset="utf-8" ; q=1` the cut at `;`, the trim and the unquoting leave `utf-8`; the
  // trim must come first, or the closing quote would not be last.
  std::string_view value = content_type.substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::string decode_text(std::string_view body, std::optional<std::string_view> content_type) {
  std::string charset = "UTF-8";
  if (content_type) {
    if (auto named = charset_of(*content_type)) {
      UErrorCode status = U_ZERO_ERROR;
      // Opened just to test the name; the deleter closes it.
      std::unique_ptr<UConverter, void (*)(UConverter*)> probe(ucnv_open(named->c_str(), &status),
                                                               ucnv_close);
      if (U_SUCCESS(status) && probe) charset = *named;
    }
  }
  const icu::UnicodeString text(body.data(), static_cast<int32_t>(body.size()), charset.c_str());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace nusk::http
