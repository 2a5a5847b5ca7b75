#include "query/ra_iter_loaded.hpp"

#include <algorithm>
#include <bit>

#include "runtime/relation_read.hpp"
#include "runtime/stored_rows.hpp"
#include "storage/rows.hpp"

namespace drelm {

LoadedRelation::LoadedRelation(const RelationHandle& handle, const ScriptTx& tx) {
  if (handle.is_temp) {
    scan_ = relation_scan_all(handle, tx);
    return;
  }
  // A stored relation is read through one range reader, each row decoded in place: no entry
  // copied and no row allocated per row, as the probes through RelationPrefixReader read them.
  const Bytes lower = relation_id_bytes(handle.id);
  const Bytes upper = relation_id_upper_bytes(handle.id);
  reader_ = tx.storage().range_reader(lower, upper);
  reader_->seek(lower, upper);
}
LoadedRelation::~LoadedRelation() = default;
LoadedRelation::LoadedRelation(LoadedRelation&&) noexcept = default;
LoadedRelation& LoadedRelation::operator=(LoadedRelation&&) noexcept = default;

bool LoadedRelation::read_until(std::size_t rows, const CancelFlag* cancel) {
  while (reader_ != nullptr && size() < rows) {
    if (cancel != nullptr && (size() & 4095U) == 0) check_cancel(*cancel);
    ByteView key, value;
    if (!reader_->next(key, value)) {
      reader_.reset();
      break;
    }
    decode_row_append(key, value, values_);
    starts_.push_back(values_.size());
  }
  while (scan_ != nullptr && size() < rows) {
    if (cancel != nullptr && (size() & 4095U) == 0) check_cancel(*cancel);
    auto row = scan_->next();
    if (!row) {
      scan_.reset();
      break;
    }
    values_.insert(values_.end(), std::make_move_iterator(row->begin()),
                   std::make_move_iterator(row->end()));
    starts_.push_back(values_.size());
  }
  return complete();
}

namespace {

std::size_t slot_of(std::uint64_t hash, unsigned shift) {
  return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ULL) >> shift);
}

}  // namespace

void LoadedRelation::index_width(std::size_t width) {
  if (by_width_.size() <= width) by_width_.resize(width + 1);
  PrefixRuns& runs = by_width_[width];
  // Rows read since the last hashing: the last run hashed may go on into them, and the runs
  // after it are added. A table that would pass half full is made again, for runs of four
  // times the rows held (twice, once every row is read), so that more rows seldom remake it.
  std::size_t begin = 0;
  if (!runs.slots.empty()) {
    PrefixRuns::Run& last = runs.slots[runs.last];
    while (last.end < size() && tuple_cmp(head(last.end, width), head(last.begin, width)) == 0)
      ++last.end;
    begin = last.end;
  }
  std::size_t n = runs.slots.size();
  for (; begin < size();) {
    if ((runs.count + 1) * 2 > n) {
      n = 16;
      while (n < size() * (complete() ? 2 : 4)) n *= 2;
      runs.slots.assign(n, {});
      runs.shift = 64 - static_cast<unsigned>(std::countr_zero(n));
      runs.count = 0;
      begin = 0;
    }
    std::size_t end = begin + 1;
    while (end < size() && tuple_cmp(head(end, width), head(begin, width)) == 0) ++end;
    std::size_t s = slot_of(hash_tuple(head(begin, width)), runs.shift);
    while (runs.slots[s].end != 0) s = (s + 1) & (n - 1);
    runs.slots[s] = {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
    runs.last = s;
    ++runs.count;
    begin = end;
  }
  runs.rows = size();
}

std::pair<std::size_t, std::size_t> LoadedRelation::run_of(std::span<const DataValue> prefix) {
  const std::size_t width = prefix.size();
  if (by_width_.size() <= width || by_width_[width].slots.empty() ||
      by_width_[width].rows != size())
    index_width(width);
  const PrefixRuns& runs = by_width_[width];
  if (runs.slots.empty()) return {0, 0};
  const std::size_t mask = runs.slots.size() - 1;
  for (std::size_t s = slot_of(hash_tuple(prefix), runs.shift);; s = (s + 1) & mask) {
    const auto& run = runs.slots[s];
    if (run.end == 0) return {0, 0};
    if (tuple_cmp(head(run.begin, width), prefix) == 0) return {run.begin, run.end};
  }
}

std::optional<std::pair<std::size_t, std::size_t>> LoadedRelation::run_after_last(
    std::span<const DataValue> prefix) {
  const std::size_t width = prefix.size();
  if (next_width_ != width || next_run_ == 0) return std::nullopt;
  if (next_run_ < size()) {
    const auto c = tuple_cmp(head(next_run_, width), prefix);
    if (c < 0) return std::nullopt;  // further on
    if (c == 0) {
      std::size_t end = next_run_ + 1;
      while (end < size() && tuple_cmp(head(end, width), prefix) == 0) ++end;
      if (end == size() && !complete()) return std::nullopt;  // rows not read may go on
      const std::pair<std::size_t, std::size_t> run{next_run_, end};
      next_run_ = end;
      return run;
    }
  } else if (!complete()) {
    return std::nullopt;
  }
  // Between the last run found and the row after it (or past every row): no rows.
  if (tuple_cmp(head(next_run_ - 1, width), prefix) < 0)
    return std::pair<std::size_t, std::size_t>{0, 0};
  return std::nullopt;
}

void LoadedRelation::found(std::size_t width, std::pair<std::size_t, std::size_t> run) {
  if (run.second == 0) return;
  next_width_ = width;
  next_run_ = run.second;
}

std::pair<std::size_t, std::size_t> LoadedRelation::range(std::span<const DataValue> prefix) {
  if (prefix.empty()) return {0, size()};
  if (auto run = run_after_last(prefix)) return *run;
  const auto run = run_of(prefix);
  found(prefix.size(), run);
  return run;
}

std::optional<std::pair<std::size_t, std::size_t>> LoadedRelation::known_range(
    std::span<const DataValue> prefix) {
  if (complete()) return range(prefix);
  if (prefix.empty() || size() == 0) return std::nullopt;
  if (auto run = run_after_last(prefix)) return run;
  const auto run = run_of(prefix);
  // Rows are held in key order: a run that ends before the last row held is whole, and a
  // prefix below the last row's has all its rows (none here) among those held.
  if (run.second != 0) {
    if (run.second < size()) {
      found(prefix.size(), run);
      return run;
    }
    return std::nullopt;
  }
  if (tuple_cmp(prefix, head(size() - 1, prefix.size())) < 0) return run;
  return std::nullopt;
}

}  // namespace drelm
