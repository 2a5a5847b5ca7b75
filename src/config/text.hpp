// Small UTF-8 helpers of the configuration code.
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

// `text` without leading and trailing Unicode White_Space characters.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace nusk
