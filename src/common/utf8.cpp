/*
 * Reads UTF-8 in two ways. Validation, repair and trimming decode whole code points, while
 * counting and cutting look only at the top bits of bytes, where 10xxxxxx marks a continuation and
 * anything else starts a character. The second way does not check that the text is well formed.
 * Functions that return a view point into the caller's bytes, so the result must not outlive them.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace nusk {
namespace {

// Decodes one code point at the start of `s`. Gives its length in bytes, or 0 when the bytes
// there are not a well-formed sequence (overlong forms and surrogates included).
std::size_t decode(std::string_view s, char32_t& out) {
  // `s` must not be empty, since its first byte is read before any length check; the callers
  // decode only while text remains. The cast keeps bytes from 0x80 up from turning negative where
  // char is signed.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // `min` is the smallest value that needs this length, which exposes overlong forms: C0 AF
  // decodes to 0x2F, below 0x80, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_valid_utf8(std::string_view bytes) {
  char32_t cp;
  while (!bytes.empty()) {
    std::size_t n = decode(bytes, cp);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp;
  while (!bytes.empty()) {
    std::size_t n = decode(bytes, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a bad byte is still found. A
      // sequence cut short, such as E2 80, therefore gives two replacements.
      n = 1;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::size_t utf8_offset(std::string_view text, std::size_t index) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (index == 0) return i;
      --index;
    }
  }
  return text.size();
}

std::string_view utf8_prefix_chars(std::string_view s, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut waits for the start of the next character, so that the last one kept retains its
      // continuation bytes.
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
  std::size_t end = max_bytes;
  while (end > 0 && !utf8_is_boundary(s, end)) --end;
  return s.substr(0, end);
}

std::string_view utf8_whole_chars(std::string_view s) {
  // Four bytes back suffice, as no character is longer. For E4 B8 the lead byte is found at back 2
  // but announces 3, so both bytes go; in "x" followed by two stray continuations, "x" needs only
  // 1 and everything stays.
  for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t need = (c & 0xE0) == 0xC0   ? 2
                             : (c & 0xF0) == 0xE0 ? 3
                             : (c & 0xF8) == 0xF0 ? 4
                                                  : 1;
    return back < need ? s.substr(0, s.size() - back) : s;
  }
  return s;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  char32_t cp;
  while (!text.empty()) {
    std::size_t n = decode(text, cp);
    if (n == 0 || !is_white_space(cp)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = decode(text.substr(start), cp);
    // The decoded character must reach the very end: a blank followed by a stray continuation byte
    // decodes to length 1 of 2, and trimming stops there.
    if (n == 0 || start + n != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string_view trim_trailing_separators(std::string_view text) {
  text = trim_unicode_whitespace(text);
  // Trimming can uncover another separator, hence the outer loop: "a---\n---" loses the last
  // "---", then the line break, then the first "---".
  while (text.ends_with("---")) {
    while (text.ends_with("---")) text.remove_suffix(3);
    text = trim_unicode_whitespace(text);
  }
  return text;
}

}  // namespace nusk
