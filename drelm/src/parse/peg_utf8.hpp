// UTF-8 decoding for the matcher. A byte that does not start a well-formed sequence counts as
// one character of its own, NOT_A_CHAR, which only ANY accepts; so offsets always advance and
// never split a well-formed character.
#pragma once

#include <cstddef>
#include <string_view>

namespace drelm::parse {

inline constexpr char32_t NOT_A_CHAR = 0x110000;

// Decodes the character at `pos` (which must be < text.size()) and moves `pos` past it.
inline char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return NOT_A_CHAR;
  }
  if (pos + len > text.size()) {
    ++pos;
    return NOT_A_CHAR;
  }
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return NOT_A_CHAR;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return NOT_A_CHAR;
  }
  pos += len;
  return c;
}

}  // namespace drelm::parse
