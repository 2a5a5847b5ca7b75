// UTF-8 helpers shared by every area: validity, lossy repair, lengths and offsets in code
// points, cuts on character boundaries, writing one code point, and Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nusk {

bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The number of code points of valid UTF-8 `text`.
std::size_t utf8_length(std::string_view text);

// The byte offset of code point `index` (0-based) in `text`; text.size() when past the end.
std::size_t utf8_offset(std::string_view text, std::size_t index);

// The first `max_chars` characters (code points) of `s`; all of it when shorter.
std::string_view utf8_prefix_chars(std::string_view s, std::size_t max_chars);

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix_bytes(std::string_view s, std::size_t max_bytes);

// `s` without a character that its end cuts short: the head of a longer text read up to a byte
// count, cut back to whole characters. Only a trailing lead byte with fewer continuation bytes
// than it announces is dropped (at most three bytes); ill-formed bytes elsewhere stay.
std::string_view utf8_whole_chars(std::string_view s);

// True when byte offset `pos` of `s` starts a character (or is the end of `s`).
bool utf8_is_boundary(std::string_view s, std::size_t pos);

// Appends the UTF-8 form of `cp` (a scalar value: at most U+10FFFF, no surrogate).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The Unicode White_Space property (a fixed set of 25 code points).
bool is_white_space(char32_t c);

// `text` without leading and trailing Unicode White_Space characters.
std::string_view trim_unicode_whitespace(std::string_view text);

// `text` trimmed, then without the vault's message separators ("---") and the blanks between
// them at its end: "hello\n\n---\n" gives "hello", a text of only separators gives "".
std::string_view trim_trailing_separators(std::string_view text);

}  // namespace nusk
