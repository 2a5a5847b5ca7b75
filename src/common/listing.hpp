// Naming a few of many items in a message.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace nusk {

// The first `limit` of `items` joined with ", ", followed by " and {n} more" for the rest.
inline std::string join_first(const std::vector<std::string>& items, std::size_t limit) {
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    text += (i > 0 ? ", " : "") + items[i];
  }
  if (items.size() > limit) text += " and " + std::to_string(items.size() - limit) + " more";
  return text;
}

}  // namespace nusk
