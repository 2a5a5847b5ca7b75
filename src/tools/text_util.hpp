// Splitting text at Unicode white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nusk::tools {

// The non-empty pieces of `text` between runs of White_Space characters. A malformed byte
// counts as a character of its own that is not white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The pieces joined with single spaces: runs collapsed, both ends trimmed.
std::string collapse_whitespace(std::string_view text);

}  // namespace nusk::tools
