#include "runtime/index_choice.hpp"

#include <algorithm>

namespace drelm {

std::optional<IndexChoice> choose_index_for_scan(const RelationHandle& base,
                                                 std::span<const ColumnUse> uses,
                                                 bool with_validity) {
  if (base.indices.empty() || uses.empty() || uses.front() == ColumnUse::Bound) return std::nullopt;
  const std::uint64_t last_key = base.metadata.keys.empty() ? 0 : base.metadata.keys.size() - 1;
  std::size_t best = 0;
  const PlainIndexEntry* chosen = nullptr;
  for (const auto& [name, entry] : base.indices) {
    const auto& map = entry.mapping;
    if (with_validity && (map.empty() || map.back() != last_key)) continue;
    std::size_t count = 0;
    while (count < map.size() && map[count] < uses.size() && uses[map[count]] == ColumnUse::Bound) {
      ++count;
    }
    if (count > best) {
      best = count;
      chosen = &entry;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  bool needs_base = false;
  for (std::size_t pos = 0; pos < uses.size(); ++pos) {
    if (uses[pos] == ColumnUse::Discarded) continue;
    if (std::find(chosen->mapping.begin(), chosen->mapping.end(), pos) == chosen->mapping.end()) {
      needs_base = true;
      break;
    }
  }
  return IndexChoice{*chosen->relation, chosen->mapping, needs_base};
}

}  // namespace drelm
