#include "runtime/epoch_store_rows.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <utility>

#include "drelm/error.hpp"

namespace drelm {

struct TempRowSet::Order {
  std::mutex lock;
  LargeVector<std::uint32_t> rows;    // indices in tuple order
  std::atomic<std::size_t> count{0};  // how many rows `rows` covers (the first ones put)
};

namespace {

constexpr std::size_t kFirstSlots = 16;

// How many leading columns (at most two) hold an integer in every row of `rows`.
std::size_t int_columns(const TempRowSet& set, std::span<const std::uint32_t> rows) {
  std::size_t k = 2;
  for (std::uint32_t i : rows) {
    auto r = set.row(i);
    while (k > 0 && (r.size() < k || !r[k - 1].is_int() || (k == 2 && !r[0].is_int()))) --k;
    if (k == 0) break;
  }
  return k;
}

// Sorts the row indices in tuple order. Where rows begin with integers, the sort runs over a
// packed copy of those (the rest of a row is read only on a tie), which keeps it in cache.
void sort_rows(const TempRowSet& set, std::span<std::uint32_t> rows) {
  const std::size_t k = int_columns(set, rows);
  // Rows are distinct, so their order is total: rows put in order (as a grouping puts its
  // groups) are left as they are.
  if (k == 0) {
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
      return tuple_cmp(set.row(a), set.row(b)) < 0;
    };
    if (!std::is_sorted(rows.begin(), rows.end(), less)) std::sort(rows.begin(), rows.end(), less);
    return;
  }
  struct Keyed {
    std::int64_t a, b;
    std::uint32_t row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (std::uint32_t i : rows) {
    auto r = set.row(i);
    keyed.push_back({r[0].get_int(), k == 2 ? r[1].get_int() : 0, i});
  }
  const auto less = [&](const Keyed& x, const Keyed& y) {
    if (x.a != y.a) return x.a < y.a;
    if (x.b != y.b) return x.b < y.b;
    return tuple_cmp(set.row(x.row).subspan(k), set.row(y.row).subspan(k)) < 0;
  };
  if (std::is_sorted(keyed.begin(), keyed.end(), less)) return;
  std::sort(keyed.begin(), keyed.end(), less);
  for (std::size_t i = 0; i < keyed.size(); ++i) rows[i] = keyed[i].row;
}

}  // namespace

TempRowSet::TempRowSet() = default;
TempRowSet::~TempRowSet() = default;

TempRowSet::TempRowSet(TempRowSet&& other) noexcept
    : values_(std::move(other.values_)),
      width_(other.width_),
      starts_(std::move(other.starts_)),
      skips_(std::move(other.skips_)),
      slots_(std::move(other.slots_)),
      shift_(other.shift_),
      order_(std::move(other.order_)) {
  other.reset_moved();
}

TempRowSet& TempRowSet::operator=(TempRowSet&& other) noexcept {
  if (this == &other) return *this;
  values_ = std::move(other.values_);
  width_ = other.width_;
  starts_ = std::move(other.starts_);
  skips_ = std::move(other.skips_);
  slots_ = std::move(other.slots_);
  shift_ = other.shift_;
  order_ = std::move(other.order_);
  other.reset_moved();
  return *this;
}

TempRowSet::TempRowSet(const TempRowSet& other)
    : values_(other.values_),
      width_(other.width_),
      starts_(other.starts_),
      skips_(other.skips_),
      slots_(other.slots_),
      shift_(other.shift_),
      order_(other.empty() ? nullptr : std::make_unique<Order>()) {}

TempRowSet& TempRowSet::operator=(const TempRowSet& other) {
  if (this != &other) *this = TempRowSet(other);
  return *this;
}

void TempRowSet::swap(TempRowSet& other) noexcept {
  values_.swap(other.values_);
  std::swap(width_, other.width_);
  starts_.swap(other.starts_);
  skips_.swap(other.skips_);
  slots_.swap(other.slots_);
  std::swap(shift_, other.shift_);
  order_.swap(other.order_);
}

void TempRowSet::reset_moved() noexcept {
  values_.clear();
  width_ = 0;
  starts_.clear();
  skips_.clear();
  slots_.clear();
  shift_ = 64;
}

void TempRowSet::clear() {
  // An empty set with at most the first table is clear already: its slots are all free.
  if (skips_.empty() && slots_.size() <= kFirstSlots) return;
  // A table that its rows filled to an eighth at least keeps its size, emptied: a store reused
  // for rows of a like number then grows without rehashing them. The first table's size is
  // kept too, so a store that takes a row or two an epoch is not made again each epoch.
  const bool keep =
      slots_.size() == kFirstSlots || (slots_.size() > kFirstSlots && size() * 8 >= slots_.size());
  const std::size_t slots = slots_.size();
  const unsigned shift = shift_;
  reset_moved();
  if (keep) {
    slots_.assign(slots, Slot{});
    shift_ = shift;
  }
  if (order_) {
    order_->rows.clear();
    order_->count.store(0, std::memory_order_relaxed);
  }
}

std::uint32_t TempRowSet::find(std::span<const DataValue> tuple) const {
  if (slots_.empty()) return kNone;
  const Home home = home_of(tuple);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = home.slot;; s = (s + 1) & mask) {
    const Slot& slot = slots_[s];
    if (slot.row == kNone) return kNone;
    if (slot.tag == home.tag && tuple_cmp(row(slot.row), tuple) == 0) return slot.row;
  }
}

TempRowSet::Home TempRowSet::home_of(std::span<const DataValue> tuple) const {
  if (tuple.empty() || !tuple.back().is_int()) {
    const std::uint64_t h = hash_tuple(tuple);
    return {slot_of(h), static_cast<std::uint32_t>(h >> 32)};
  }
  // New rows often count up in their last column (a chain's or a tree's nodes, numbered as they
  // were made): rows that differ only in that integer's low three bits share a line of eight
  // slots, so a run of them is put and probed without a cache miss each. The rest of the row
  // and the integer's other bits pick the line.
  const auto last = static_cast<std::uint64_t>(tuple.back().get_int());
  const std::uint64_t h =
      hash_tuple(tuple.first(tuple.size() - 1)) ^ ((last >> 3) * 0x9E3779B97F4A7C15ULL);
  const std::size_t low = last & 7U;
  return {(slot_of(h) & ~std::size_t{7}) | low,
          static_cast<std::uint32_t>(h >> 32) ^ static_cast<std::uint32_t>(low)};
}

void TempRowSet::append(std::span<const DataValue> tuple) {
  if (skips_.empty() && starts_.empty()) width_ = tuple.size();
  if (starts_.empty() && tuple.size() != width_) {
    // The first row of another width: every row gets its offset from now on.
    starts_.reserve(skips_.size() + 2);
    for (std::size_t i = 0; i <= skips_.size(); ++i) starts_.push_back(i * width_);
  }
  values_.insert(values_.end(), tuple.begin(), tuple.end());
  if (!starts_.empty()) starts_.push_back(values_.size());
}

void TempRowSet::grow() { rehash(slots_.empty() ? kFirstSlots : slots_.size() * 2); }

void TempRowSet::rehash(std::size_t n) {
  slots_.assign(n, Slot{});
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(n));
  const std::size_t mask = n - 1;
  for (std::uint32_t i = 0; i < skips_.size(); ++i) {
    const Home home = home_of(row(i));
    std::size_t s = home.slot;
    while (slots_[s].row != kNone) s = (s + 1) & mask;
    slots_[s] = Slot{i, home.tag};
  }
}

void TempRowSet::reserve(std::size_t rows) {
  // The table doubles as puts would double it, once rather than at each doubling.
  if (rows * 2 > slots_.size()) {
    std::size_t n = std::max(slots_.size(), kFirstSlots);
    while (n < rows * 2) n *= 2;
    rehash(n);
  }
  const std::size_t values = rows * std::max<std::size_t>(width_, 1);
  if (starts_.empty() && values > values_.capacity())
    values_.reserve(std::max(values, values_.capacity() * 2));
}

bool TempRowSet::put(std::span<const DataValue> tuple, bool skip) {
  if (!order_) order_ = std::make_unique<Order>();
  if ((skips_.size() + 1) * 2 > slots_.size()) grow();
  const Home home = home_of(tuple);
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = home.slot;
  for (; slots_[s].row != kNone; s = (s + 1) & mask) {
    const Slot& slot = slots_[s];
    if (slot.tag == home.tag && tuple_cmp(row(slot.row), tuple) == 0) {
      set_skip(slot.row, skip);
      return false;
    }
  }
  if (skips_.size() >= kNone) throw adhoc_error("too many rows derived for one rule");
  const auto index = static_cast<std::uint32_t>(skips_.size());
  append(tuple);
  skips_.push_back(skip ? 1 : 0);
  slots_[s] = Slot{index, home.tag};
  return true;
}

std::span<const std::uint32_t> TempRowSet::ordered() const {
  const std::size_t n = skips_.size();
  if (n == 0) return {};
  Order& o = *order_;
  if (o.count.load(std::memory_order_acquire) == n) return o.rows;
  std::lock_guard guard(o.lock);
  const std::size_t done = o.count.load(std::memory_order_relaxed);
  if (done == n) return o.rows;
  if (n == done + 1) {
    // One new row (an epoch of a chain): put in its place, unsorted rows none.
    const auto last = static_cast<std::uint32_t>(done);
    const auto at = std::upper_bound(
        o.rows.begin(), o.rows.end(), last,
        [this](std::uint32_t a, std::uint32_t b) { return tuple_cmp(row(a), row(b)) < 0; });
    o.rows.insert(at, last);
    o.count.store(n, std::memory_order_release);
    return o.rows;
  }
  // Sorts the rows put since the last ordered read and merges them in.
  o.rows.reserve(n);
  for (std::size_t i = done; i < n; ++i) o.rows.push_back(static_cast<std::uint32_t>(i));
  const auto middle = o.rows.begin() + static_cast<std::ptrdiff_t>(done);
  sort_rows(*this, std::span(middle, o.rows.end()));
  if (done > 0) {
    std::inplace_merge(
        o.rows.begin(), middle, o.rows.end(),
        [this](std::uint32_t a, std::uint32_t b) { return tuple_cmp(row(a), row(b)) < 0; });
  }
  o.count.store(n, std::memory_order_release);
  return o.rows;
}

}  // namespace drelm
