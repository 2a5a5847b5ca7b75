// Small UTF-8 helpers of the store: cutting texts by characters or bytes on character
// boundaries, and splitting a text into its alphanumeric words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nusk::text {

// The first `max_chars` characters (code points) of `s`; all of it when shorter.
std::string_view utf8_prefix_chars(std::string_view s, std::size_t max_chars);

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix_bytes(std::string_view s, std::size_t max_bytes);

// True when byte offset `pos` of `s` starts a character (or is the end of `s`).
bool utf8_is_boundary(std::string_view s, std::size_t pos);

// The maximal runs of alphanumeric characters of `s` (is_alphanumeric of records/text.hpp), in
// order.
std::vector<std::string> alphanumeric_words(std::string_view s);

}  // namespace nusk::text
