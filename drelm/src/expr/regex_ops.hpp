// Matching, replacing and extracting with a compiled RE2 pattern: leftmost-first, UTF-8,
// linear time. The replacement forms $1, ${1}, $name, ${name} and $$ are expanded here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace drelm::regex_ops {

// Whether the pattern matches anywhere in the text.
bool matches(const re2::RE2& re, std::string_view text);
// The text with the first match (or every non-overlapping match) replaced by the expansion
// of `replacement`.
std::string replace(const re2::RE2& re, std::string_view text, std::string_view replacement,
                    bool all);
// Every successive non-overlapping match, left to right; an empty match right where the
// previous match ended is skipped.
std::vector<std::string_view> find_all(const re2::RE2& re, std::string_view text);
// The leftmost match, or nothing.
std::optional<std::string_view> find_first(const re2::RE2& re, std::string_view text);

}  // namespace drelm::regex_ops
