#include "tools/text_util.hpp"

#include "common/utf8.hpp"

namespace nusk::tools {

namespace {

// The code point at `i` and its length in bytes; a malformed sequence is one byte of U+FFFD.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t length = b < 0x80         ? 1
                       : (b >> 5) == 6  ? 2
                       : (b >> 4) == 14 ? 3
                       : (b >> 3) == 30 ? 4
                                        : 0;
  if (length == 0 || i + length > s.size()) return {0xFFFD, 1};
  if (length == 1) return {b, 1};
  char32_t c = b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (next & 0x3F);
  }
  return {c, length};
}

}  // namespace

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    auto [c, length] = decode(text, i);
    if (is_white_space(c)) {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (auto piece : split_unicode_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

}  // namespace nusk::tools
