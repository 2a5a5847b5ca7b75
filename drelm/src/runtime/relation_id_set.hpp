// A small set of relation ids in ascending order, as a transaction notes the relations it
// wrote: most write one or two, so the first few ids live inside the set itself and noting them
// allocates nothing. Not safe for concurrent use.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace drelm {

class RelationIdSet {
 public:
  // Adds `id`; false when it was there already.
  bool insert(std::uint64_t id) {
    if (spilled_.empty()) {
      std::uint64_t* end = inline_.data() + size_;
      std::uint64_t* at = std::lower_bound(inline_.data(), end, id);
      if (at != end && *at == id) return false;
      if (size_ < kInline) {
        std::copy_backward(at, end, end + 1);
        *at = id;
        ++size_;
        return true;
      }
      spilled_.assign(inline_.begin(), inline_.end());
    }
    auto at = std::lower_bound(spilled_.begin(), spilled_.end(), id);
    if (at != spilled_.end() && *at == id) return false;
    spilled_.insert(at, id);
    return true;
  }
  bool contains(std::uint64_t id) const { return std::binary_search(begin(), end(), id); }
  bool empty() const { return begin() == end(); }
  std::size_t size() const { return static_cast<std::size_t>(end() - begin()); }
  const std::uint64_t* begin() const { return spilled_.empty() ? inline_.data() : spilled_.data(); }
  const std::uint64_t* end() const {
    return spilled_.empty() ? inline_.data() + size_ : spilled_.data() + spilled_.size();
  }

 private:
  static constexpr std::size_t kInline = 4;
  std::array<std::uint64_t, kInline> inline_{};
  std::size_t size_ = 0;                // ids in `inline_` while nothing has spilled
  std::vector<std::uint64_t> spilled_;  // every id, once more than kInline were noted
};

}  // namespace drelm
