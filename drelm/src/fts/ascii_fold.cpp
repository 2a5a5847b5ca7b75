// Look-up in the generated folding table (ascii_fold.hpp).
#include "fts/ascii_fold.hpp"

#include <algorithm>

namespace drelm {

std::optional<std::string_view> ascii_fold_char(char32_t c) {
  const AsciiFoldEntry* end = kAsciiFoldTable + kAsciiFoldTableSize;
  const AsciiFoldEntry* it = std::lower_bound(
      kAsciiFoldTable, end, c, [](const AsciiFoldEntry& e, char32_t x) { return e.code < x; });
  // The search stops at the first code not below `c`, which may be a larger one, so equality
  // decides whether there is an entry.
  if (it == end || it->code != c) return std::nullopt;
  return std::string_view(it->replacement);
}

}  // namespace drelm
