/*
 * Cuts UTF-8 text without splitting a character, and extracts its words. The two prefix functions
 * return views into the caller's text, so that text must outlive them.
 */
#include "db/unicode.hpp"

#include <unicode/utf8.h>

#include "records/text.hpp"

namespace nusk::text {

std::string_view utf8_prefix_chars(std::string_view s, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Counts bytes that are not continuation bytes (10xxxxxx). The cut falls before the first
    // character over the limit: "aéb" with a limit of 2 is cut at byte 3.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == max_chars) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

bool utf8_is_boundary(std::string_view s, std::size_t pos) {
  return pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

std::string_view utf8_prefix_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Backs off to a character start: "aé" cut at 2 bytes gives "a".
  std::size_t end = max_bytes;
  while (end > 0 && !utf8_is_boundary(s, end)) --end;
  return s.substr(0, end);
}

std::vector<std::string> alphanumeric_words(std::string_view s) {
  std::vector<std::string> words;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (i < length) {
    int32_t at = i;
    UChar32 c;
    // An ill-formed sequence gives a negative c, which ends the current word.
    U8_NEXT(p, i, length, c);
    bool alnum = c >= 0 && nusk::is_alphanumeric(static_cast<char32_t>(c));
    if (alnum && !in_word) {
      start = static_cast<std::size_t>(at);
      in_word = true;
    } else if (!alnum && in_word) {
      words.emplace_back(s.substr(start, static_cast<std::size_t>(at) - start));
      in_word = false;
    }
  }
  if (in_word) words.emplace_back(s.substr(start));
  return words;
}

}  // namespace nusk::text
