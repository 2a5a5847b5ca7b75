/*
 * Upper-cases the first character of a UTF-8 text through ICU and checks whether a name begins
 * with a date.
 */
#include "kg/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace nusk {

std::string uppercase_first_char(std::string_view text) {
  if (text.empty()) return {};
  std::size_t end = 0;
  UChar32 c = 0;
  // U8_NEXT moves `end` past the whole first code point, two bytes for "é", so the rest is
  // appended from there.
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), end,
          static_cast<std::int32_t>(text.size()), c);
  if (c < 0) return std::string(text);  // a malformed first byte is left as it is
  icu::UnicodeString first(c);
  first.toUpper(icu::Locale::getRoot());
  std::string out;
  first.toUTF8String(out);
  out.append(text.substr(end));
  return out;
}

bool starts_with_date(std::string_view stem) {
  if (stem.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const char c = stem[i];
    // Only the shape is tested: "9999-99-99" passes.
    if (i == 4 || i == 7) {
      if (c != '-') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace nusk
