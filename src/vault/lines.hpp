// Line splitting shared by the vault readers.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace nusk::vault_text {

// Calls `f(line)` for each line of `text`: split at line feeds, a carriage return before a line
// feed dropped; a final line without a line feed is kept as it is, and a final line feed opens
// no further line.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      f(text);
      return;
    }
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    text.remove_prefix(lf + 1);
  }
}

// A line that opens or closes a fenced code block: up to three blanks, then a run of three or
// more backticks or tildes (`length` of `mark`), then `rest`.
struct Fence {
  char mark;
  std::size_t length;
  std::string_view rest;
};

inline std::optional<Fence> fence_of(std::string_view line) {
  std::size_t at = 0;
  while (at < 3 && at < line.size() && line[at] == ' ') ++at;
  if (at == line.size() || (line[at] != '`' && line[at] != '~')) return std::nullopt;
  const char mark = line[at];
  const std::size_t end = line.find_first_not_of(mark, at);
  const std::size_t length = (end == std::string_view::npos ? line.size() : end) - at;
  if (length < 3) return std::nullopt;
  const std::string_view rest = line.substr(at + length);
  if (mark == '`' && rest.find('`') != std::string_view::npos) return std::nullopt;
  return Fence{mark, length, rest};
}

// True when `line` closes the block that `open` opened: the same mark, at least as long, and
// nothing but blanks after it.
inline bool closes_fence(std::string_view line, const Fence& open) {
  const auto fence = fence_of(line);
  return fence && fence->mark == open.mark && fence->length >= open.length &&
         fence->rest.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace nusk::vault_text
