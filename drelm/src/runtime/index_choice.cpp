#include "runtime/index_choice.hpp"

#include <algorithm>

namespace drelm {

std::optional<IndexChoice> choose_index_for_scan(const RelationHandle& base,
                                                 std::span<const ColumnUse> uses,
                                                 bool with_validity) {
  // A read at a validity picks, per run of rows that differ only in their validity, the newest
  // version. In an index the runs are per (index columns, key), so a version that the base
  // relation has superseded under another value would survive: such reads use the base relation.
  if (with_validity) return std::nullopt;
  if (base.indices.empty() || uses.empty() || uses.front() == ColumnUse::Bound) return std::nullopt;
  std::size_t best = 0;
  const PlainIndexEntry* chosen = nullptr;
  for (const auto& [name, entry] : base.indices) {
    const auto& map = entry.mapping;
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
