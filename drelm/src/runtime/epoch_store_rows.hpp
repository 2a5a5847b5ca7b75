// The rows of a plain temporary store: distinct tuples with a skip mark each, kept for
// membership and for ordered scans without an allocation per row.
//
// Invariants:
// - Rows live one after another in one array of values, in the order they were first put; a
//   row's index never changes. Rows of one width (the common case) need no offsets.
// - Membership is by the tuple order's equality (tuple_cmp == 0), through an open-addressing
//   table of row indices keyed by hash_tuple, at most half full. Rows that end in integers equal
//   but for their low three bits start their probes in one cache line of slots.
// - The ordered view lists the row indices in ascending tuple order. It is brought up to date
//   by the first ordered read after a put (the new rows are sorted and merged in), under a
//   lock, so any number of threads may read a store that no one changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "drelm/value.hpp"
#include "runtime/large_buffer.hpp"

namespace drelm {

class TempRowSet {
 public:
  TempRowSet();
  ~TempRowSet();
  TempRowSet(TempRowSet&& other) noexcept;
  TempRowSet& operator=(TempRowSet&& other) noexcept;
  TempRowSet(const TempRowSet& other);
  TempRowSet& operator=(const TempRowSet& other);
  // Exchanges the rows and buffers of two sets.
  void swap(TempRowSet& other) noexcept;

  // Inserts the tuple (true), or gives a row already present the new mark (false).
  bool put(std::span<const DataValue> tuple, bool skip = false);
  bool contains(std::span<const DataValue> tuple) const { return find(tuple) != kNone; }
  // The index of the equal row, or kNone.
  std::uint32_t find(std::span<const DataValue> tuple) const;

  std::size_t size() const { return skips_.size(); }
  bool empty() const { return skips_.empty(); }
  std::span<const DataValue> row(std::uint32_t i) const {
    if (starts_.empty()) return {values_.data() + std::size_t{i} * width_, width_};
    return {values_.data() + starts_[i], starts_[i + 1] - starts_[i]};
  }
  bool skip(std::uint32_t i) const { return skips_[i] != 0; }
  void set_skip(std::uint32_t i, bool skip) { skips_[i] = skip ? 1 : 0; }
  // Empties the set; its buffers (and a well-used table's size) stay for the rows put next.
  void clear();
  // Room for `rows` rows without a rehash, and their values without a copy (for rows of the
  // width so far).
  void reserve(std::size_t rows);

  // Row indices in ascending tuple order.
  std::span<const std::uint32_t> ordered() const;

  static constexpr std::uint32_t kNone = UINT32_MAX;

 private:
  struct Slot {
    std::uint32_t row = kNone;
    std::uint32_t tag = 0;  // the hash's high half, to pass over most unequal rows unread
  };
  struct Order;

  void reset_moved() noexcept;
  void append(std::span<const DataValue> tuple);
  void grow();
  void rehash(std::size_t slots);  // a power of two
  // The hash's bits mixed (tuple hashes of nearby integers are close) before its top bits pick
  // the slot.
  std::size_t slot_of(std::uint64_t hash) const {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    return static_cast<std::size_t>((hash * 0xc4ceb9fe1a85ec53ULL) >> shift_);
  }
  // Where a row's probe starts, and its tag.
  struct Home {
    std::size_t slot;
    std::uint32_t tag;
  };
  Home home_of(std::span<const DataValue> tuple) const;

  LargeVector<DataValue> values_;
  std::size_t width_ = 0;            // the width of every row while starts_ is empty
  std::vector<std::size_t> starts_;  // rows of several widths: offsets, one past the last too
  LargeVector<std::uint8_t> skips_;  // one mark per row
  LargeVector<Slot> slots_;          // a power of two, at most half full
  unsigned shift_ = 64;              // 64 - log2(slots_.size())
  std::unique_ptr<Order> order_;     // made by the first put
};

}  // namespace drelm
