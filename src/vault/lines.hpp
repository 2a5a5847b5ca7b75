// Line splitting shared by the vault readers.
#pragma once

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

}  // namespace nusk::vault_text
